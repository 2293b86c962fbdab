#include "agent/startup/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "agent/index/decoder.h"
#include "agent/index/runtime_dir.h"
#include "agent/log/scrub.h"
#include "agent/log_targets.h"
#include "agent/startup/one_shot_modes.h"
#include "agent/startup/prepare_index.h"
#include "agent/upkeep/freeing.h"
#include "agent/upkeep/library.h"
#include "agent/upkeep/old_thumbnails.h"
#include "core/fault.h"
#include "core/log.h"
#include "db/lib.h"
#include "db/vector.h"
#include "platform/executable.h"
#include "scan/index.h"
#include "scan/runtime.h"
#include "vault/library_key.h"
#include "vault/private_file.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

Result<vault::LibraryKeys> unlock_library_key(const AgentOptions& o) {
  MORVEL_TRY(vault::LibraryKeys keys,
             vault::load_library_key(parent_folder(o.index), vault::index_beside(o.index)),
             "unlocking the library key");
  const std::string kept_in =
      keys.kept_in.home == vault::KeptIn::Home::keychain ? "the system keyring" : keys.kept_in.path;
  log_event(LogLevel::Info, log_target::kAgent, "library key ready",
            {field_display("kept_in", kept_in), field("new", keys.is_new)});
  return keys;
}

Result<void> prepare_index_file(const AgentOptions& o, const vault::LibraryKeys& keys) {
  MORVEL_TRY(auto outcome, prepare_index(o.index, o.cache, keys.index, keys.is_new));
  if (outcome.kind == PrepareOutcome::Kind::EncryptedNow) {
    log_event(LogLevel::Info, log_target::kAgent, kEncryptedNowMessage);
  } else if (outcome.kind == PrepareOutcome::Kind::SetAside) {
    log_event(LogLevel::Warn, log_target::kAgent, kSetAsideMessage, {field_display("aside", outcome.aside.string())});
  }
  return {};
}

// Less free than this on the index's disk, and an index that fails to open
// with a "disk I/O error" failed for want of room: its shared-memory file
// alone takes 32 KiB, and its write-ahead log grows by pages from the start.
constexpr uint64_t kRoomToOpen = uint64_t{1} << 20;

void start_old_thumbnail_sealer(const std::string& cache, const vault::Key32& key) {
  try {
    std::thread([cache = fs::path(cache), key] { seal_old_thumbnails(cache, key); }).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

}  // namespace

// SQLite says only "database or disk is full", or, when not even the index's
// shared-memory file could grow, "disk I/O error".
Error name_full_index_disk(Error error, const fs::path& index) {
  if (error.text().find("database or disk is full") != std::string::npos) return name_full_disk(std::move(error), index);
  if (error.root() != "disk I/O error") return error;
  const fs::path folder = index_folder(index);
  if (auto room = free_disk_bytes(folder); !room || *room >= kRoomToOpen) return error;
  return std::move(error).context("the disk holding " + folder.string() + " is full");
}

int remove_retired_models(const std::string& models) {
  int removed = 0;
  for (std::string_view name : kRetiredModels) {
    const fs::path path = fs::path(models) / name;
    std::error_code ec;
    // Only what an older agent of this account left: a file of another
    // account's under that name was never ours (and is not loaded).
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (fs::remove(path, ec)) {
      ++removed;
    } else if (ec) {
      log_event(LogLevel::Warn, "morvel_scan::models", "could not remove a retired model",
                {field_display("path", path.string()), field_display("error", ec.message())});
    }
  }
  if (removed > 0)
    log_event(LogLevel::Info, "morvel_scan::models", "removed models this application may no longer use",
              {field("retired", removed)});
  return removed;
}

Result<PreparedLibrary> prepare_library(const AgentOptions& options) {
  // Nothing in the models folder is narrowed or removed: it may be a folder
  // of the person's holding other files. Every model and the runtime are
  // checked as they are loaded, and one another account made or can change
  // is not used, with a warning naming it.
  const fs::path runtime = choose_runtime_dir(platform::current_executable(), options.models);

  // A hook installed after a good probe keeps the pool for the process.
  bool heic_decoder = false;
  if (auto helper = probe_decode_helper()) {
    (void)start_decoder_pool(*helper);
    heic_decoder = true;
  }

  scan::set_runtime_folder(runtime);
  if (!runtime_library_in(runtime))
    log_event(LogLevel::Warn, log_target::kAgent, "no inference runtime, indexing metadata only",
              {field_display("dir", runtime.string())});

  remove_retired_models(options.models);

  MORVEL_TRY(vault::LibraryKeys keys, unlock_library_key(options));
  // The vector extension is registered for the process by the index's
  // first open, before any connection uses it.
  MORVEL_TRY_VOID(prepare_index_file(options, keys));
  vault::set_index_key(keys.index);
  vault::set_thumbnail_key(keys.thumbnails);

  // The cache's names are the photos' content hashes: whoever can list it
  // could tell whether a photo they know is in the library. They go into
  // prefix folders of the agent's own, owner-only, so a cache folder the
  // person named keeps its mode; one another account owns or can write is
  // left as it is, and nothing is written there.
  const Result<void> cache_claimed = vault::use_own_folder(options.cache);
  if (cache_claimed) {
    start_old_thumbnail_sealer(options.cache, keys.thumbnails);
  } else {
    log_event(LogLevel::Error, log_target::kAgent,
              "the thumbnail cache is not the account's own, so no thumbnail is written there; give the agent a "
              "cache folder of its own",
              {field_error("error", cache_claimed.error())});
  }

  MORVEL_TRY(db::Connection conn, db::open_index(options.index));
  // Once, before any other thread uses SQLite: temporary files (VACUUM's
  // copy of the whole index) go beside the index, not to a small /tmp.
  if (auto placed = db::set_temp_directory(index_folder(options.index)); !placed)
    log_event(LogLevel::Warn, log_target::kAgent, "temporary files of the index stay in the system's folder",
              {field_error("error", placed.error())});
  if (auto planned = db::refresh_planner_statistics(conn); !planned)
    log_event(LogLevel::Warn, log_target::kAgent,
              "the index's query statistics could not be refreshed; searches may be slower",
              {field_error("error", planned.error())});
  // HEIF photos given up on only for want of a decoder are tried again now.
  if (heic_decoder)
    if (auto forgotten = scan::forget_missing_decoder_failures(conn); !forgotten)
      log_event(LogLevel::Warn, log_target::kAgent, "HEIC photos that failed before could not be queued again",
                {field_error("error", forgotten.error())});
  // Photos given up on only because the cache was not the account's own
  // are tried again once it is: the person may have mended it since.
  if (cache_claimed)
    if (auto forgotten = scan::forget_foreign_cache_failures(conn); !forgotten)
      log_event(LogLevel::Warn, log_target::kAgent, "photos that failed for want of a cache could not be queued again",
                {field_error("error", forgotten.error())});
  PreparedLibrary library;
  library.thumbnail_key = keys.thumbnails;
  library.names = scrub_names_pattern(conn).value_or(std::vector<std::string>{});
  db::register_signature_cache(options.index);
  library.voice_settings = load_voice_settings(conn);
  return library;
}

}  // namespace morvel::agent
