/*
 * Runs one indexing cycle. It lists the library folders, syncs the watches and takes the changes.
 * It then brings each folder up to date, either by a full walk or by applying the changed paths.
 * After that it runs the indexing, place-naming, text, model-change and face passes in that order.
 * Each pass is skipped when nothing awaits it, and the first failing step ends the cycle with its
 * error. `phase` is set as each stage begins, so other threads can see which one runs.
 */
#include "agent/index_cycle.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "agent/pass_loaders.h"
#include "core/log.h"
#include "db/face.h"
#include "db/folders.h"
#include "db/settings.h"
#include "scan/apply_changes.h"
#include "scan/index.h"
#include "scan/library_walk.h"
#include "scan/models.h"
#include "scan/places.h"
#include "scan/runner.h"

namespace morvel::agent {
namespace {

constexpr std::string_view kTarget = "morvel_agent::indexer";

void log_info(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Info, kTarget, message, fields);
}

// A folder brought up to date in this cycle, waiting to retire what went.
using FolderDone = std::variant<scan::FolderWalk, scan::AppliedChanges>;

// Walks or applies the changes of every folder, then retires and advances
// counters folder by folder. False when stop was seen between folders: then
// nothing is retired and no counter moves, so the next walk repeats safely.
bool bring_folders_up_to_date(db::Connection& conn, const std::vector<db::FolderRow>& folders,
                              const std::vector<int64_t>& fresh, const std::vector<std::filesystem::path>& changed,
                              bool walk_all, const IndexControl& control) {
  // Updating and retiring are two loops. Nothing is retired until every folder has been walked or
  // has had its changes applied.
  std::vector<FolderDone> done;
  for (const db::FolderRow& folder : folders) {
    if (!scan::wait_while_held(control)) return false;
    // A full walk covers folders that are fresh or a cycle that must walk everything. Every other
    // folder only has the changed paths applied. A folder whose walk or apply yields nothing is
    // left out of the retiring loop.
    if (walk_all || std::ranges::find(fresh, folder.id) != fresh.end()) {
      if (auto walk = scan::walk_library_folder(conn, folder)) done.emplace_back(std::move(*walk));
    } else if (auto applied = scan::apply_changes(conn, folder, changed, folders)) {
      done.emplace_back(std::move(*applied));
    }
  }
  for (FolderDone& folder : done) {
    if (auto* walk = std::get_if<scan::FolderWalk>(&folder)) scan::finish_folder_walk(conn, *walk);
    else scan::finish_applied_changes(conn, std::get<scan::AppliedChanges>(folder));
  }
  return true;
}

Result<void> index_new_photos(db::Connection& conn, const IndexerConfig& config, const IndexControl& control,
                              IndexPhase& phase) {
  // With no photo lacking `indexed_at`, the pass is skipped and the phase is left as it was.
  MORVEL_TRY(int64_t unindexed, count_unset(conn, Completion::Indexed));
  if (unindexed < 1) return {};
  phase.set(Phase::Indexing);
  MORVEL_TRY(auto report, scan::run_index_pass(conn, config.cache, control));
  log_info("indexed", {field_display("report", scan::report_text(report))});
  return {};
}

Result<void> read_text(db::Connection& conn, const IndexerConfig& config, const IndexControl& control,
                       IndexPhase& phase) {
  MORVEL_TRY(int64_t unread, count_unset(conn, Completion::Texted));
  // No unread photos, or an inference runtime that does not load, skips the pass without error.
  if (unread < 1 || !later::inference_runtime_loads()) return {};
  phase.set(Phase::Reading);
  auto engine = later::load_ocr_engine(config.models);
  // A missing OCR engine is logged and skipped, so the cycle goes on to the later passes.
  if (!engine) {
    log_info("skipping the text pass", {field_error("reason", engine.error())});
    return {};
  }
  MORVEL_TRY(auto report, later::run_text_pass(conn, *engine, control));
  log_info("read text", {field_display("report", scan::report_text(report))});
  return {};
}

// Faces of another face model are dropped and their photos queued again,
// whether or not finding faces is on, as soon as the current model is here.
Result<void> drop_faces_of_other_models(db::Connection& conn, const IndexerConfig& config) {
  // Nothing is dropped until the current face model's files are present, so photos are not
  // requeued for a model that cannot run yet.
  if (!scan::group_files_present(scan::model_group("faces")->files, config.models)) return {};
  MORVEL_TRY(int64_t requeued, db::requeue_other_models(conn));
  if (requeued > 0) log_info("the face model changed, re-queueing for faces", {field("requeued", requeued)});
  return {};
}

Result<void> find_faces(db::Connection& conn, const IndexerConfig& config, const IndexControl& control,
                        IndexPhase& phase) {
  MORVEL_TRY(bool on, db::faces_find_enabled(conn));
  if (!on) return {};
  MORVEL_TRY(int64_t unfaced, count_unset(conn, Completion::Faced));
  if (unfaced < 1 || !later::inference_runtime_loads()) return {};
  phase.set(Phase::Faces);
  auto models = later::load_face_models(config.models);
  if (!models) {
    log_info("skipping the face pass", {field_error("reason", models.error())});
    return {};
  }
  MORVEL_TRY(auto report, later::run_faces_pass(conn, config.cache, *models, control));
  log_info("found faces", {field_display("report", scan::report_text(report))});
  // Grouping starts only after waiting out a hold. If the wait gives up, the cycle ends without
  // error and without grouping.
  if (!scan::wait_while_held(control)) return {};
  phase.set(Phase::Grouping);
  MORVEL_TRY(int64_t grouped, later::regroup_faces(conn));
  log_info("grouped faces", {field("grouped", grouped)});
  return {};
}

}  // namespace

Result<int64_t> count_unset(db::Connection& conn, Completion column) {
  std::string_view sql;
  switch (column) {
    // Each column maps to its own query over the photo table; any other enum value leaves `sql`
    // empty.
    case Completion::Indexed: sql = "SELECT count(*) FROM photo WHERE indexed_at IS NULL"; break;
    case Completion::Texted: sql = "SELECT count(*) FROM photo WHERE texted_at IS NULL"; break;
    case Completion::Faced: sql = "SELECT count(*) FROM photo WHERE faced_at IS NULL"; break;
  }
  MORVEL_TRY(auto count, conn.query_int64(sql));
  // A query that returns no value counts as 0, so the pass it guards is skipped.
  return count.value_or(0);
}

Result<void> run_index_cycle(db::Connection& conn, const IndexerConfig& config, const IndexControl& control,
                             IndexPhase& phase, FolderWatch& watch, bool walk_all) {
  MORVEL_TRY(auto folders, db::list_folders(conn));
  // Watches are synced before the changes are taken, so folders whose watch began or that came
  // back are already in `fresh` for this cycle.
  const std::vector<int64_t> fresh = sync_watches(watch, folders);
  TakenChanges changes = take_changes(watch);
  // Lost events make the taken paths unreliable, so every folder is walked this cycle.
  if (changes.lost) {
    log_info("the watcher lost events, walking every folder");
    walk_all = true;
  }

  phase.set(Phase::Walking);
  // A walk cut short returns success with every pass skipped. Nothing was retired, so the next
  // cycle repeats the walk.
  if (!bring_folders_up_to_date(conn, folders, fresh, changes.paths, walk_all, control)) return {};
  MORVEL_TRY_VOID(index_new_photos(conn, config, control, phase));
  // Places are named only when a places source is configured.
  if (config.places) MORVEL_TRY_VOID(scan::name_places(conn, *config.places, control));
  MORVEL_TRY_VOID(read_text(conn, config, control, phase));
  MORVEL_TRY_VOID(drop_faces_of_other_models(conn, config));
  return find_faces(conn, config, control, phase);
}

}  // namespace morvel::agent
