// Folders, library upkeep and indexing control: folders, addFolder,
// removeFolder, library, setThumbnailCap, setFaces, facesFound, compact,
// rescan, pause, resume, conditions and fetchModels. The branches check the
// request, record the choice in the index, hand the work to upkeep, the
// indexer or a fetch thread, and answer at once.
#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "agent/index/power.h"
#include "agent/log/scrub.h"
#include "agent/log_targets.h"
#include "agent/serve/handler.h"
#include "agent/upkeep/library.h"
#include "agent/upkeep/upkeep.h"
#include "agent/voice/voice.h"
#include "core/log.h"
#include "db/face.h"
#include "db/folders.h"
#include "db/settings.h"
#include "db/space.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

using proto::Json;

// The smallest thumbnail cache accepted; 0 passes as it is.
constexpr uint64_t kMinThumbnailCap = 100000000;

// A shared service the branch cannot work without; unset only in builds and
// tests that leave it out.
template <typename T>
Result<T*> service(const std::shared_ptr<T>& handle, std::string_view method) {
  // The pointer is borrowed from the shared_ptr held in services and stays valid while services
  // keeps that handle. An empty handle gives the same "is not built yet" failure the handler gives
  // for a missing branch, named after the calling method.
  if (!handle) return fail(std::string(method) + " is not built yet");
  return handle.get();
}

// Only branches that change what the indexer should look at send a wake: adding a folder, removing
// one and turning faces on send LookAgain, and rescan sends WalkAll.
void wake_indexer(HandlerContext& ctx, IndexerWake kind) {
  ctx.services.indexer_wake.send(kind);  // an indexer that has gone needs no wake
}

}  // namespace

// lexically_normal resolves "." and ".." as text and merges repeated separators, but it keeps a
// trailing separator, so the loop strips it. For example "/x/lib/./sub/.." becomes "/x/lib/" and
// then "/x/lib". The size check keeps the root "/" from becoming empty.
std::filesystem::path normal_folder_path(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void add_folder_methods(MethodTable& table) {
  using namespace proto::call;

  // This reads through the read-only connection; the write connection passed in is not touched.
  table.on<Folders>([](HandlerContext& ctx, const Folders&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto folders, db::list_folders(*ctx.read_only));
    std::vector<Json> out;
    for (const auto& f : folders) out.push_back(Json{{"id", f.id}, {"path", f.path}});
    return proto::to_json_array(out);
  });

  // Checks run in this order: NUL, then absolute, then normalise, then is_directory on the
  // normalised path. Error texts quote the path exactly as sent. The tests expect any respelling
  // of a stored folder to get the existing id back.
  table.on<AddFolder>([](HandlerContext& ctx, const AddFolder& c, db::Connection& rw) -> Result<Json> {
    const std::string& sent = c.params.path;
    // The system reads a path only up to a NUL: the folder looked at would
    // not be the one stored.
    if (sent.find('\0') != std::string::npos) return fail(sent + " is not a folder");
    // A relative path would mean whatever the agent's working folder is.
    const std::filesystem::path given(sent);
    if (!given.is_absolute()) return fail(sent + " is not an absolute path");
    const std::filesystem::path path = normal_folder_path(given);
    std::error_code ec;
    // The error_code overload does not throw, so a missing or unreadable path simply reads as "not
    // a folder".
    if (!std::filesystem::is_directory(path, ec)) return fail(sent + " is not a folder");
    MORVEL_TRY(int64_t id, db::add_folder(rw, path));
    log_event(LogLevel::Info, log_target::kAgent, "folder added",
              {field_text("path", path.string()), {"id", std::to_string(id)}});
    wake_indexer(ctx, IndexerWake::LookAgain);
    return Json{{"id", id}};
  });

  // The service is looked up before anything is written, so a build without upkeep leaves the
  // index unchanged.
  table.on<RemoveFolder>([](HandlerContext& ctx, const RemoveFolder& c, db::Connection& rw) -> Result<Json> {
    const int64_t id = c.params.id;
    MORVEL_TRY(Upkeep * upkeep, service(ctx.services.upkeep, "removeFolder"));
    MORVEL_TRY(bool marked, db::remove_folder(rw, id));
    if (!marked) {
      // An unknown id must not read as a removal; a folder already on its way
      // out answers as before and changes nothing.
      MORVEL_TRY(bool known, db::folder_known(rw, id));
      if (!known) return fail("no folder has the id " + std::to_string(id));
      return Json{{"removed", id}};
    }
    // The order is fixed: the removal is queued, then clients get one "library" event listing the
    // folder under "removing", then the indexer is woken.
    log_event(LogLevel::Info, log_target::kAgent, "folder removed from the library, deleting its photos from the index",
              {{"id", std::to_string(id)}});
    queue_folder_removal(*upkeep, id);
    publish_library_state(rw, ctx.services.out, *upkeep);
    wake_indexer(ctx, IndexerWake::LookAgain);
    return Json{{"removed", id}};
  });

  // A folder with no entry in the counts map shows 0 photos. A negative thumbnail byte count goes
  // out as JSON null.
  table.on<Library>([](HandlerContext& ctx, const Library&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(Upkeep * upkeep, service(ctx.services.upkeep, "library"));
    db::Connection& ro = *ctx.read_only;
    MORVEL_TRY(auto counts, db::photo_counts_by_folder(ro));
    MORVEL_TRY(auto folders, db::list_folders(ro));
    MORVEL_TRY(auto removed, db::removed_folders(ro));
    std::vector<Json> listed;
    for (const auto& f : folders) {
      auto it = counts.find(f.id);
      listed.push_back(Json{{"id", f.id}, {"path", f.path}, {"photos", it == counts.end() ? 0 : it->second}});
    }
    Json space = space_report(ro, ctx.services.index_path);
    const int64_t bytes = upkeep->thumbnail_bytes.load();
    return Json{{"folders", proto::to_json_array(listed)},
                {"removing", removing_folders_json(still_removing(std::move(removed)))},
                {"space", std::move(space)},
                {"thumbnailBytes", bytes < 0 ? Json(nullptr) : Json(bytes)},
                {"thumbnailCap", upkeep->thumbnail_cap.load()}};
  });

  // The size is checked before the service, so a refusal never reaches upkeep. For example
  // 99,999,999 is refused, while 100,000,000 and 0 pass. The tests see an accepted cap stored as a
  // setting, set on upkeep, and followed by a queued housekeeping pass.
  table.on<SetThumbnailCap>([](HandlerContext& ctx, const SetThumbnailCap& c, db::Connection& rw) -> Result<Json> {
    const uint64_t bytes = c.params.bytes;
    if (bytes >= 1 && bytes < kMinThumbnailCap) {
      return fail("a thumbnail cache smaller than " + std::to_string(kMinThumbnailCap) + " bytes is refused");
    }
    MORVEL_TRY(Upkeep * upkeep, service(ctx.services.upkeep, "setThumbnailCap"));
    MORVEL_TRY_VOID(set_thumbnail_cap(*upkeep, rw, bytes));
    log_event(LogLevel::Info, log_target::kAgent, "thumbnail cache cap changed", {{"cap", std::to_string(bytes)}});
    return Json{{"thumbnailCap", bytes}};
  });

  // The setting is written first. Faces are deleted only when the request turns finding off and
  // also asks to forget; forget sent with on is ignored. After the delete, refresh_scrub_names
  // publishes the name list again.
  table.on<SetFaces>([](HandlerContext& ctx, const SetFaces& c, db::Connection& rw) -> Result<Json> {
    const bool on = c.params.on;
    MORVEL_TRY_VOID(db::set_setting(rw, db::kFacesFind, on ? "1" : "0"));
    log_event(LogLevel::Info, log_target::kAgent, on ? "finding faces turned on" : "finding faces turned off",
              {{"on", on ? "true" : "false"}});
    if (!on && c.params.forget) {
      MORVEL_TRY(int64_t photos, db::forget_faces(rw));
      log_event(LogLevel::Info, log_target::kAgent, "the faces found were deleted",
                {{"photos", std::to_string(photos)}});
      refresh_scrub_names(rw, ctx.services.out);
    }
    if (on) wake_indexer(ctx, IndexerWake::LookAgain);
    return Json{{"facesOn", on}};
  });

  // face_counts gives a pair: first is the photo count, second is the named count.
  table.on<FacesFound>([](HandlerContext& ctx, const FacesFound&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto counts, db::face_counts(*ctx.read_only));
    return Json{{"named", counts.second}, {"photos", counts.first}};
  });

  // A request made while compacting is already recorded answers "started" again without queuing a
  // second job.
  table.on<Compact>([](HandlerContext& ctx, const Compact&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(Upkeep * upkeep, service(ctx.services.upkeep, "compact"));
    MORVEL_TRY(db::SpaceStats s, db::space_stats(*ctx.read_only));
    if (s.auto_vacuum == db::AutoVacuum::Incremental) return fail("this library already frees space by itself");
    if (cleanup_status(*upkeep) == CleanupKind::Compacting) return Json{{"started", true}};

    const uint64_t needs = compact_needs_bytes(s);
    // A free-space reading that fails counts as 0 bytes, so compacting is then refused for disk
    // rather than started blind.
    const uint64_t available = free_disk_bytes(index_folder(ctx.services.index_path)).value_or(0);
    if (available < needs) {
      log_event(LogLevel::Warn, log_target::kAgent, "compacting refused, not enough free disk",
                {{"needs_bytes", std::to_string(needs)}, {"available_bytes", std::to_string(available)}});
      return Json{{"available", available}, {"needs", needs}, {"reason", "disk"}, {"started", false}};
    }
    // The freelist bytes are the space compacting is expected to give back. The tests see the
    // write gate close only when start_compacting accepts the job.
    const uint64_t back = s.free_bytes();
    // Only upkeep that has stopped refuses the job; answering "started" then
    // would report work that never happens.
    if (!start_compacting(*upkeep, back)) return fail("compacting could not be queued, upkeep has stopped");
    return Json{{"started", true}};
  });

  // The answer does not depend on whether the indexer received the wake.
  table.on<Rescan>([](HandlerContext& ctx, const Rescan&, db::Connection&) -> Result<Json> {
    wake_indexer(ctx, IndexerWake::WalkAll);
    return Json{{"queued", true}};
  });

  // Pause and resume only flip the flag on IndexControl; the status method reads it back.
  table.on<Pause>([](HandlerContext& ctx, const Pause&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(IndexControl * control, service(ctx.services.control, "pause"));
    control->set_paused(true);
    return Json{{"paused", true}};
  });

  table.on<Resume>([](HandlerContext& ctx, const Resume&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(IndexControl * control, service(ctx.services.control, "resume"));
    control->set_paused(false);
    return Json{{"paused", false}};
  });

  // update_pace derives the pace from the two flags. The tests expect "full" when neither is set,
  // "gentle" on battery alone, and "yield" whenever the user is interacting.
  table.on<Conditions>([](HandlerContext& ctx, const Conditions& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(PowerState * power, service(ctx.services.power, "conditions"));
    const Pace pace = update_pace(*power, c.params.on_battery, c.params.interacting);
    return Json{{"pace", std::string(pace_name(pace))}};
  });

  // All three hooks must be set. The checks then run in order: the group must be known, a runtime
  // it needs must be present, a group already present is not fetched, and a group already
  // downloading answers "running". The download set gets an entry only once every earlier check
  // has passed.
  table.on<FetchModels>([](HandlerContext& ctx, const FetchModels& c, db::Connection&) -> Result<Json> {
    const ModelServices& models = ctx.services.models;
    if (!models.model_group || !models.runtime_library_present || !models.fetch_models) {
      return fail("fetchModels is not built yet");
    }
    MORVEL_TRY(DownloadSet * downloads, service(ctx.services.downloads, "fetchModels"));
    auto group = models.model_group(c.params.bundle, ctx.services.models_path);
    if (!group) return fail("no such model bundle: " + c.params.bundle);
    if (group->needs_runtime && !models.runtime_library_present()) {
      return fail("there is no inference runtime, so a model cannot be used");
    }
    if (group->present) return Json{{"reason", "present"}, {"started", false}};
    if (!begin_model_download(*downloads, group->name)) return Json{{"reason", "running"}, {"started", false}};
    ModelFetch job{ctx.services.models_path, group->name, ctx.services.downloads, ctx.services.out,
                   ctx.services.indexer_wake};
    // The lambda holds its own copy of the voice shared_ptr, so the voice service stays alive for
    // the fetch thread's call.
    if (auto voice = ctx.services.voice)
      job.listen_after_models = [voice](bool force) { listen_after_models(*voice, force); };
    // spawn_model_fetch runs the fetch away from the request thread, so the branch answers at once
    // with the bytes still missing.
    spawn_model_fetch(models.fetch_models, std::move(job));
    return Json{{"bytes", group->bytes_missing}, {"started", true}};
  });
}

}  // namespace morvel::agent
