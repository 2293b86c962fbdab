#include "agent/index/index_cycle.h"

#include <vector>

#include "core/log.h"
#include "db/folders.h"
#include "scan/index.h"
#include "scan/library_walk.h"
#include "scan/runner.h"

namespace morvel::agent {
namespace {

constexpr std::string_view kTarget = "morvel_agent::indexer";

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

Result<void> run_index_cycle(db::Connection& conn, const std::filesystem::path& cache, const IndexControl& control,
                             IndexPhase& phase) {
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

  MORVEL_TRY(int64_t unindexed, count_unset(conn, Completion::Indexed));
  if (unindexed >= 1) {
    phase.set(Phase::Indexing);
    MORVEL_TRY(auto report, scan::run_index_pass(conn, cache, control));
    log_event(LogLevel::Info, kTarget, "indexed", {field_display("report", scan::report_text(report))});
  }
  return {};
}

}  // namespace morvel::agent
