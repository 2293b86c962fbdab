/*
 * Sends the "progress" event for one tick. It reuses the counts kept in ProgressMemory while
 * SQLite's data_version is unchanged, and sends only when the counts, the phase or the paused flag
 * differ from the last report. A closed channel wipes the memory.
 */
#include "agent/index/progress.h"

#include "agent/index/indexing_status.h"

namespace morvel::agent {
namespace {

// Each stage count is the total minus the photos still lacking that stage; for example, 2 photos
// with 1 not indexed give indexed = 1.
proto::Json progress_json(const db::LibraryTotals& t, Progress progress, std::string_view phase, bool paused) {
  proto::Json out = proto::Json::object();
  out["total"] = t.photos;
  out["indexed"] = t.photos - t.not_indexed;
  out["texted"] = t.photos - t.not_texted;
  out["faced"] = t.photos - t.not_faced;
  out["embedded"] = t.photos - t.not_embedded;
  out["failed"] = t.failed;
  out["fraction"] = proto::json_f32(progress.fraction);
  out["complete"] = progress.complete;
  out["phase"] = phase;
  out["paused"] = paused;
  return out;
}

}  // namespace

ProgressStep progress_step(db::Connection& read_only, const std::filesystem::path& models, const IndexControl& control,
                           const IndexPhase& phase, const proto::OutputSender& out, ProgressMemory& memory) {
  const PassReadiness ready = pass_readiness(models, read_only);
  std::optional<int64_t> version;
  // data_version moves only when another connection commits, so an equal value means the counts
  // cannot have changed; a failed or empty read leaves version empty and forces a fresh count.
  if (auto read = read_only.query_int64("PRAGMA data_version"); read && *read) version = **read;

  db::LibraryTotals counts;
  if (version && memory.data_version == version && memory.counts) {
    counts = *memory.counts;
  } else {
    auto read = db::library_totals(read_only);
    // The memory is not touched on this path, so the next tick tries the read again.
    if (!read) return ProgressStep::Skipped;
    counts = *read;
  }
  const std::string_view phase_text = phase_name(phase.value.load(std::memory_order_relaxed));
  const bool paused = control.is_paused();
  memory.data_version = version;
  memory.counts = counts;

  if (memory.sent && memory.sent->counts == counts && memory.sent->phase == phase_text && memory.sent->paused == paused)
    return ProgressStep::Unchanged;
  const auto data = progress_json(counts, library_progress(counts, ready), phase_text, paused);
  if (!proto::send_message(out, proto::Message::event("progress", data))) {
    // Forgetting everything makes a later step report as a first tick does.
    memory = {};
    return ProgressStep::ChannelClosed;
  }
  memory.sent = ProgressMemory::Sent{counts, phase_text, paused};
  return ProgressStep::Sent;
}

}  // namespace morvel::agent
