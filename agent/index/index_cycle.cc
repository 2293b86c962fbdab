#include "agent/index/index_cycle.h"

#include <optional>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "db/folders.h"
#include "scan/embed.h"
#include "scan/index.h"
#include "scan/library_walk.h"
#include "scan/models.h"
#include "scan/runner.h"

namespace morvel::agent {
namespace {

constexpr std::string_view kTarget = "morvel_agent::indexer";

// Photos indexed without an embedding whose index pass has not failed: the
// embedding is made by that pass, and a failed one would only fail again.
constexpr std::string_view kAwaitingEmbedding =
    "indexed_at IS NOT NULL AND embedded_at IS NULL AND NOT EXISTS "
    "(SELECT 1 FROM scan_error e WHERE e.photo_id = photo.id AND e.pass = 'index')";

// The image tower for the index pass steps of one cycle: loaded when a step
// first needs it, at most once a cycle, so a model that will not load costs
// one logged error per cycle.
class CycleTower {
 public:
  explicit CycleTower(const std::filesystem::path& models) : models_(models) {}
  scan::ImageTower* get() {
    if (!tried_) {
      tried_ = true;
      tower_ = scan::load_image_tower(models_);
    }
    return tower_ ? &*tower_ : nullptr;
  }

 private:
  const std::filesystem::path& models_;
  bool tried_ = false;
  std::optional<scan::ImageTower> tower_;
};

// Photos indexed before the image model was usable go through the index
// pass again for their embedding, only once the model loads: a model file
// that is there but will not load must not send the library back to the
// pass every cycle.
Result<void> embed_photos_indexed_without_the_model(db::Connection& conn, const std::filesystem::path& cache,
                                                    const std::filesystem::path& models, CycleTower& tower,
                                                    const IndexControl& control, IndexPhase& phase) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(models / scan::kImageModel, ec)) return {};
  MORVEL_TRY(int64_t waiting, count_awaiting_embedding(conn));
  if (waiting < 1 || !tower.get()) return {};
  MORVEL_TRY(int64_t requeued, requeue_for_embedding(conn));
  if (requeued < 1) return {};
  log_event(LogLevel::Info, kTarget, "the model arrived, re-queueing for embedding", {field("requeued", requeued)});
  phase.set(Phase::Indexing);
  MORVEL_TRY_VOID(scan::run_index_pass(conn, cache, tower.get(), control));
  return {};
}

}  // namespace

Result<int64_t> count_unset(db::Connection& conn, Completion column) {
  std::string_view sql;
  switch (column) {
    case Completion::Indexed: sql = "SELECT count(*) FROM photo WHERE indexed_at IS NULL"; break;
    case Completion::Texted: sql = "SELECT count(*) FROM photo WHERE texted_at IS NULL"; break;
    case Completion::Faced: sql = "SELECT count(*) FROM photo WHERE faced_at IS NULL"; break;
  }
  MORVEL_TRY(auto count, conn.query_int64(sql));
  return count.value_or(0);
}

Result<int64_t> count_awaiting_embedding(db::Connection& conn) {
  MORVEL_TRY(auto count, conn.query_int64("SELECT count(*) FROM photo WHERE " + std::string(kAwaitingEmbedding)));
  return count.value_or(0);
}

Result<int64_t> requeue_for_embedding(db::Connection& conn) {
  MORVEL_TRY_VOID(conn.exec("UPDATE photo SET indexed_at = NULL WHERE " + std::string(kAwaitingEmbedding)));
  return conn.changes();
}

Result<void> run_index_cycle(db::Connection& conn, const std::filesystem::path& cache,
                             const std::filesystem::path& models, const IndexControl& control, IndexPhase& phase) {
  MORVEL_TRY(auto folders, db::list_folders(conn));

  // Every folder is walked before any is retired, so a photo moved from one
  // library folder to another keeps its row whichever is walked first.
  phase.set(Phase::Walking);
  std::vector<scan::FolderWalk> walked;
  for (const db::FolderRow& folder : folders) {
    if (!scan::wait_while_held(control)) return {};
    if (auto walk = scan::walk_library_folder(conn, folder)) walked.push_back(std::move(*walk));
  }
  for (scan::FolderWalk& walk : walked) scan::finish_folder_walk(conn, walk);

  // The tower lives for the index pass steps and goes when they end.
  CycleTower tower(models);
  MORVEL_TRY(int64_t unindexed, count_unset(conn, Completion::Indexed));
  if (unindexed >= 1) {
    phase.set(Phase::Indexing);
    MORVEL_TRY(auto report, scan::run_index_pass(conn, cache, tower.get(), control));
    log_event(LogLevel::Info, kTarget, "indexed", {field_display("report", scan::report_text(report))});
  }
  return embed_photos_indexed_without_the_model(conn, cache, models, tower, control, phase);
}

}  // namespace morvel::agent
