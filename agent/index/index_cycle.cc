#include "agent/index/index_cycle.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "agent/log_targets.h"
#include "core/log.h"
#include "db/drive_copies.h"
#include "db/face.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/photo_hold.h"
#include "db/settings.h"
#include "platform/memory.h"
#include "scan/apply_changes.h"
#include "scan/embed.h"
#include "scan/faces_group.h"
#include "scan/faces_pass.h"
#include "scan/folder_reach.h"
#include "scan/index.h"
#include "scan/library_walk.h"
#include "scan/models.h"
#include "scan/places.h"
#include "scan/runner.h"
#include "scan/runtime.h"
#include "scan/text_pass.h"

namespace morvel::agent {
namespace {

void log_info(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Info, log_target::kIndexer, message, fields);
}

// A folder brought up to date in this cycle, waiting to retire what went.
using FolderDone = std::variant<scan::FolderWalk, scan::AppliedChanges>;

// Walks or applies the changes of every folder, then retires and advances
// counters folder by folder; `photos_left` tells whether any photo retired,
// `not_done` gets the folders whose walk, or whose changes, came to nothing
// (failed, or the folder could not be reached). False when stop was seen
// between folders: then nothing is retired and no counter moves, so the next
// walk repeats safely.
bool bring_folders_up_to_date(db::Connection& conn, const std::vector<db::FolderRow>& folders,
                              const std::vector<int64_t>& fresh, const std::vector<std::filesystem::path>& changed,
                              bool walk_all, const IndexControl& control, bool& photos_left,
                              std::set<int64_t>& not_done) {
  std::vector<FolderDone> done;
  for (const db::FolderRow& folder : folders) {
    if (!scan::wait_while_held(control)) return false;
    if (walk_all || std::ranges::find(fresh, folder.id) != fresh.end()) {
      if (auto walk = scan::walk_library_folder(conn, folder, folders)) {
        done.emplace_back(std::move(*walk));
      } else {
        not_done.insert(folder.id);
      }
    } else if (auto applied = scan::apply_changes(conn, folder, changed, folders)) {
      done.emplace_back(std::move(*applied));
    } else if (size_t cursor = 0; scan::next_path_in_folder(changed, folders, folder, cursor)) {
      not_done.insert(folder.id);
    }
  }
  for (FolderDone& folder : done) {
    scan::Report* report = nullptr;
    if (auto* walk = std::get_if<scan::FolderWalk>(&folder)) {
      scan::finish_folder_walk(conn, *walk);
      report = &walk->report;
    } else {
      auto& applied = std::get<scan::AppliedChanges>(folder);
      scan::finish_applied_changes(conn, applied);
      report = &applied.report;
    }
    photos_left = photos_left || report->removed > 0;
  }
  return true;
}

// The image tower of one run of the index pass. It goes when the run's step
// ends, and its pages go back to the system (the allocator would keep them),
// so the places, text and faces steps run without it.
class RunTower {
 public:
  explicit RunTower(std::optional<scan::ImageTower> tower) : tower_(std::move(tower)) {}
  ~RunTower() {
    if (!tower_) return;
    tower_.reset();
    platform::release_free_memory();
  }
  RunTower(const RunTower&) = delete;
  RunTower& operator=(const RunTower&) = delete;

  scan::ImageTower* get() { return tower_ ? &*tower_ : nullptr; }

 private:
  std::optional<scan::ImageTower> tower_;
};

// Loads the tower for each run of the index pass; a model that would not
// load is not tried again in the same cycle, so it costs one logged error
// per cycle.
class TowerLoader {
 public:
  std::optional<scan::ImageTower> load(const std::filesystem::path& models) {
    if (failed_) return std::nullopt;
    std::optional<scan::ImageTower> tower = scan::load_image_tower(models);
    failed_ = !tower;
    return tower;
  }

 private:
  bool failed_ = false;
};

// What the steps after the folders work with.
struct CycleContext {
  db::Connection& conn;
  const IndexerConfig& config;
  const IndexControl& control;
  IndexPhase& phase;
  // The library folders that could not be reached: their photos wait.
  std::vector<int64_t> folders_away = {};
  TowerLoader towers = {};
  // Whether photos left or arrived, or every folder was walked: what was
  // kept of photos that left may have found a photo to take it.
  bool photos_came_or_went = false;
};

// One step after the folders. Its error fails the cycle and skips the steps
// after it; a step with nothing to do costs a count or a file check.
using CycleStep = Result<void> (*)(CycleContext&);

Result<void> index_new_photos(CycleContext& c) {
  MORVEL_TRY(int64_t unindexed, count_unset(c.conn, Completion::Indexed));
  if (unindexed < 1) return {};
  c.phase.set(Phase::Indexing);
  RunTower tower(c.towers.load(c.config.models));
  MORVEL_TRY(auto report, scan::run_index_pass(c.conn, c.config.cache, tower.get(), c.control, c.folders_away));
  log_info("indexed", {field_display("report", scan::report_text(report))});
  c.photos_came_or_went = true;
  return {};
}

// Photos indexed before the image model arrived go through the index pass
// again for their embedding. Only once the model loads: a model file that
// does not load would otherwise send the same photos back every cycle.
Result<void> embed_photos_indexed_without_the_model(CycleContext& c) {
  if (!scan::existing_model_path(c.config.models, scan::kImageModel)) return {};
  MORVEL_TRY(int64_t waiting, count_awaiting_embedding(c.conn));
  if (waiting < 1) return {};
  RunTower tower(c.towers.load(c.config.models));
  if (!tower.get()) return {};
  MORVEL_TRY(int64_t requeued, requeue_for_embedding(c.conn));
  if (requeued < 1) return {};
  log_info("the model arrived, re-queueing for embedding", {field("requeued", requeued)});
  c.phase.set(Phase::Indexing);
  MORVEL_TRY_VOID(scan::run_index_pass(c.conn, c.config.cache, tower.get(), c.control, c.folders_away));
  return {};
}

// Photos that arrived with the content of a photo that left the library
// take back what the person gave it, and a drive's photos found in their
// places on another are the same photos; both need the new photos' hashes.
// Every full walk also drops what was kept too long.
Result<void> give_back_held_data(CycleContext& c) {
  if (!c.photos_came_or_went) return {};
  c.photos_came_or_went = false;
  MORVEL_TRY(int64_t adopted, db::adopt_copies_on_other_drives(c.conn));
  if (adopted > 0)
    log_info("photos of a drive that went were found in their places on another", {field("photos", adopted)});
  MORVEL_TRY(int64_t given, db::give_back_held_person_data(c.conn, db::unix_now(), c.folders_away));
  if (given > 0) log_info("photos took back the tags and memories of photos that left", {field("photos", given)});
  return {};
}

Result<void> name_places(CycleContext& c) {
  if (!c.config.places) return {};
  return scan::name_places(c.conn, *c.config.places, c.control);
}

Result<void> read_text(CycleContext& c) {
  MORVEL_TRY(int64_t unread, count_unset(c.conn, Completion::Texted));
  if (unread < 1 || !scan::init_inference_runtime()) return {};
  c.phase.set(Phase::Reading);
  auto engine = scan::load_ocr_engine(c.config.models);
  if (!engine) {
    log_info("skipping the text pass", {field_error("reason", engine.error())});
    return {};
  }
  MORVEL_TRY(auto report, scan::run_text_pass(c.conn, *engine, c.control, c.folders_away));
  log_info("read text", {field_display("report", scan::report_text(report))});
  return {};
}

// Faces of another face model are dropped and their photos queued again,
// whether or not finding faces is on, as soon as the current model is here.
Result<void> drop_faces_of_other_models(CycleContext& c) {
  if (!scan::group_files_present(scan::model_group("faces")->files, c.config.models)) return {};
  MORVEL_TRY(int64_t requeued, db::requeue_other_models(c.conn));
  if (requeued > 0) log_info("the face model changed, re-queueing for faces", {field("requeued", requeued)});
  return {};
}

Result<void> find_faces(CycleContext& c) {
  MORVEL_TRY(bool on, db::faces_find_enabled(c.conn));
  if (!on) return {};
  MORVEL_TRY(int64_t unfaced, count_unset(c.conn, Completion::Faced));
  if (unfaced < 1 || !scan::init_inference_runtime()) return {};
  c.phase.set(Phase::Faces);
  auto models = scan::load_face_models(c.config.models);
  if (!models) {
    log_info("skipping the face pass", {field_error("reason", models.error())});
    return {};
  }
  MORVEL_TRY(auto report, scan::run_faces_pass(c.conn, c.config.cache, *models, c.control, c.folders_away));
  log_info("found faces", {field_display("report", scan::report_text(report))});
  // A pass that gave way with photos left regroups once a later run ends it:
  // grouping every face again takes long on a large library, and the wake
  // the pass gave way to would wait for it.
  if (c.control.should_give_way()) {
    MORVEL_TRY(int64_t left, count_unset(c.conn, Completion::Faced));
    if (left > 0) return {};
  }
  if (!scan::wait_while_held(c.control)) return {};
  c.phase.set(Phase::Grouping);
  MORVEL_TRY(int64_t grouped, scan::regroup_faces(c.conn));
  log_info("grouped faces", {field("grouped", grouped)});
  return {};
}

// The steps after the folders, in the order they run. Each gates itself on
// what it needs; a new pass takes its place in this list.
constexpr CycleStep kStepsAfterFolders[] = {
    index_new_photos, embed_photos_indexed_without_the_model, give_back_held_data, name_places, read_text,
    drop_faces_of_other_models, find_faces,
};

// Photos indexed without an embedding whose index pass has not failed: the
// embedding is made by that pass, and a failed one would only fail again.
constexpr std::string_view kAwaitingEmbedding =
    "indexed_at IS NOT NULL AND embedded_at IS NULL AND NOT EXISTS "
    "(SELECT 1 FROM scan_error e WHERE e.photo_id = photo.id AND e.pass = 'index')";

}  // namespace

FolderReachable folder_reachability(db::Connection& conn) {
  return [&conn](const db::FolderRow& folder) {
    auto reachable = scan::library_folder_reachable(conn, folder);
    return reachable && *reachable;
  };
}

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

Result<void> run_index_cycle(db::Connection& conn, const IndexerConfig& config, const IndexControl& control,
                             IndexPhase& phase, FolderWatch& watch, bool walk_all) {
  MORVEL_TRY(auto folders, db::list_folders(conn));
  std::vector<int64_t> fresh = sync_watches(watch, folders, folder_reachability(conn));
  TakenChanges changes = take_changes(watch);
  if (changes.lost) {
    log_info("the watcher lost events, walking every folder");
    walk_all = true;
  }
  // A folder whose walk or changes failed last time is walked whole now: the
  // changes it was to apply are gone from the watcher.
  for (int64_t id : std::exchange(watch.walk_again, {}))
    if (std::ranges::find(fresh, id) == fresh.end()) fresh.push_back(id);

  phase.set(Phase::Walking);
  bool photos_left = false;
  std::set<int64_t> not_done;
  const bool went_on = bring_folders_up_to_date(conn, folders, fresh, changes.paths, walk_all, control, photos_left, not_done);
  // One that could not be reached waits in `away` instead, walked whole when
  // it is back.
  for (int64_t id : not_done)
    if (!watch.away.contains(id)) watch.walk_again.insert(id);
  if (!went_on) return {};
  CycleContext context{conn, config, control, phase};
  context.photos_came_or_went = walk_all || photos_left;
  for (const auto& [id, away] : watch.away) context.folders_away.push_back(id);
  for (CycleStep step : kStepsAfterFolders) {
    // A pass that gave way ends the cycle: the wake it gave way to comes
    // before the passes after it. What left is given back first, which
    // takes a few queries: the cycles after it may see no photo come or go.
    if (control.should_give_way()) return give_back_held_data(context);
    MORVEL_TRY_VOID(step(context));
  }
  return {};
}

}  // namespace morvel::agent
