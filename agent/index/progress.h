// The "progress" event: the library's counts, the fraction done, the
// indexer's phase and the paused flag, sent to every client whenever one of
// them changes. The idle-release thread runs one step a tick on its own
// read-only connection; while nothing commits, a step costs one
// "PRAGMA data_version".
//
//   ProgressMemory memory;
//   for (;;) { if (progress_step(conn, models, *control, *phase, out, memory) == ProgressStep::ChannelClosed) break; ... }
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/index_control.h"
#include "db/folders.h"
#include "db/sqlite.h"
#include "proto/message.h"

namespace morvel::agent {

// What the step keeps between ticks; empty at first, so the first tick sends.
struct ProgressMemory {
  std::optional<int64_t> data_version;  // as last read; none when that read failed
  std::optional<db::LibraryTotals> counts;  // as last read
  struct Sent {
    db::LibraryTotals counts;
    std::string_view phase;
    bool paused = false;
  };
  std::optional<Sent> sent;
};

enum class ProgressStep { Sent, Unchanged, Skipped, ChannelClosed };

// One tick: the counts are read again only when another connection committed
// since the last tick (or the last read failed); a report goes out when the
// counts, the phase or the paused flag differ from the last one sent. A
// failed read skips the tick and keeps the memory as it was.
ProgressStep progress_step(db::Connection& read_only, const std::filesystem::path& models, const IndexControl& control,
                           const IndexPhase& phase, const proto::OutputSender& out, ProgressMemory& memory);

}  // namespace morvel::agent
