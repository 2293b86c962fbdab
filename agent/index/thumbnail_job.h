// The request loop hands "thumbnail" requests to the thumbnailer thread, which
// answers each one itself, with the job's request id, to the client that
// asked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/channel.h"
#include "proto/output.h"

namespace morvel::agent {

struct ThumbnailJob {
  int64_t request_id = 0;  // the id the reply must carry
  proto::Route reply_to;   // the client the reply goes to
  int64_t photo_id = 0;
  uint32_t width = 0;
};

// The body of the thread "thumbnailer": serves jobs in order until the job
// channel has no sender left, putting exactly one reply per job on `out`.
using ThumbnailerBody = std::function<void(Receiver<ThumbnailJob> jobs, proto::OutputSender out,
                                           std::filesystem::path index, std::filesystem::path cache)>;

}  // namespace morvel::agent
