// The thread "thumbnailer": answers each "thumbnail" request by making sure
// the sealed thumbnail of the asked width is in the cache, making it from
// the photo when it is missing or damaged. Clients open the file themselves
// with the thumbnail key; the image never travels on the socket.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "agent/index/thumbnail_job.h"
#include "core/channel.h"
#include "proto/output.h"

namespace morvel::agent {

// The widths made on request; any other is refused.
inline constexpr std::array<uint32_t, 4> kRequestWidths = {360, 720, 1440, 2048};

// Serves jobs in arrival order until the job channel has no sender left or
// the writer has gone, with one read-only index connection of its own; puts
// exactly one reply per job on `out`: {"width": w, "cached": bool} or the
// failure. An index that cannot be opened makes every job fail with why.
void run_thumbnailer(Receiver<ThumbnailJob> jobs, proto::OutputSender out, std::filesystem::path index,
                     std::filesystem::path cache);

}  // namespace morvel::agent
