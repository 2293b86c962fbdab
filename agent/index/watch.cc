/*
 * Keeps library folders under the platform's event service and turns its deliveries into changed
 * paths for the indexer. `make_folder_watch` gives the handler its own shared pointers to the
 * `ChangeSet` and the alias list, so the service's thread and the indexer reach the same objects.
 * `sync_watches`, run by the indexer each cycle, matches the watched, polled and away sets to the
 * folder rows and records an alias where a folder's canonical path differs from its stored one.
 * `on_folder_events` rewrites reported paths through those aliases, adds them to the set and wakes
 * the indexer only while `woken` is clear. `take_changes` clears `woken` and then empties the set.
 */
#include "agent/index/watch.h"

#include <algorithm>
#include <system_error>

#include "agent/log_targets.h"
#include "core/log.h"
#include "core/paths.h"

namespace morvel::agent {
namespace {

// Starts watching one folder; the error says why it cannot be.
Result<void> start_watching(FolderWatch& watch, const std::filesystem::path& path) {
  // Without a system watcher, each folder fails here. The reason the service could not start, if
  // kept, is wrapped under the same text, giving e.g. "no watcher on this platform: Too many open
  // files".
  if (!watch.system) {
    Error error("no watcher on this platform");
    if (watch.absent_because) error = Error(watch.absent_because->text()).context("no watcher on this platform");
    return fail(std::move(error));
  }
  return watch.system->watch(path);
}

// Records a folder's canonical root against its stored path, so events reported under the
// canonical root map back to the library's form. Nothing is recorded when `canonical` fails (the
// folder is gone) or already equals the stored path. Any older entry for the same folder is erased
// first, keeping at most one per folder.
void remember_alias(RootAliases& aliases, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec || canonical == folder) return;
  std::lock_guard lock(aliases.mutex);
  std::erase_if(aliases.list, [&](const RootAlias& a) { return a.folder_path == folder; });
  aliases.list.push_back({canonical, folder});
}

// Drops the folder's alias when it leaves the library, so later events under its canonical root
// are no longer rewritten.
void forget_aliases(RootAliases& aliases, const std::filesystem::path& folder) {
  std::lock_guard lock(aliases.mutex);
  std::erase_if(aliases.list, [&](const RootAlias& a) { return a.folder_path == folder; });
}

// A read changes nothing to index, so such events are dropped before they can wake the indexer.
bool only_access(platform::FolderEventKind kind) { return kind == platform::FolderEventKind::Access; }

// The path under the folder's stored path when an alias's reported root
// holds it; else the path as it came.
std::filesystem::path stored_form(const std::filesystem::path& path, const std::vector<RootAlias>& aliases) {
  // The first alias whose reported root holds the path wins. An empty remainder means the root
  // itself. With alias /real/photos → /home/me/photos, /real/photos/x/a.jpg becomes
  // /home/me/photos/x/a.jpg, while /real/photosx/b.jpg is not below that root and is returned
  // unchanged.
  for (const RootAlias& alias : aliases)
    if (auto rest = path_below(path, alias.reported_root)) return rest->empty() ? alias.folder_path : alias.folder_path / *rest;
  return path;
}

}  // namespace

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_reachable_directory(const db::FolderRow& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder.path, ec);
}

FolderWatch make_folder_watch(IndexerWakeSender wake, platform::FolderEventsOptions options) {
  FolderWatch watch;
  // The lambda copies the shared pointers, so the change set and aliases stay alive as long as the
  // handler does, whatever happens to this `FolderWatch` value.
  auto handler = [changes = watch.changes, aliases = watch.aliases, wake = std::move(wake)](
                     const platform::FolderDelivery& delivery) { on_folder_events(delivery, *changes, *aliases, wake); };
  auto system = platform::FolderEvents::start(std::move(handler), options);
  // A failed start is kept rather than returned. Every folder then falls to polling, and
  // `start_watching` reports this reason with it.
  if (system) watch.system = std::move(*system);
  else watch.absent_because = std::move(system.error());
  return watch;
}

std::vector<int64_t> sync_watches(FolderWatch& watch, const std::vector<db::FolderRow>& folders,
                                  const FolderReachable& reachable) {
  std::set<int64_t> library;
  for (const db::FolderRow& folder : folders) library.insert(folder.id);

  // First drops every watch whose folder id no longer appears among the rows. It unwatches the
  // folder, forgets its alias and erases the entry, and `erase` returns the next iterator.
  for (auto it = watch.watched.begin(); it != watch.watched.end();) {
    if (library.contains(it->first)) {
      ++it;
      continue;
    }
    if (watch.system) watch.system->unwatch(it->second);
    forget_aliases(*watch.aliases, it->second);
    it = watch.watched.erase(it);
  }
  // Polled and away entries of departed folders go too, so a folder that rejoins later starts from
  // nothing.
  std::erase_if(watch.polled, [&](int64_t id) { return !library.contains(id); });
  std::erase_if(watch.away, [&](const auto& entry) { return !library.contains(entry.first); });

  std::vector<int64_t> fresh;
  for (const db::FolderRow& folder : folders) {
    const std::filesystem::path path = folder.path;
    if (auto it = watch.watched.find(folder.id); it != watch.watched.end()) {
      // Still the directory watched, and watched whole: nothing to do. A
      // folder the event service let go (its watches ran out, it was moved
      // and another took its place, a drive came or went there) is looked
      // at afresh.
      if (watch.system && watch.system->watching(path)) continue;
      // A watch the service no longer holds whole is released and the entry erased. The folder
      // then goes through the same path as a new one below.
      if (watch.system) watch.system->unwatch(path);
      watch.watched.erase(it);
    }
    const bool there = reachable(folder);
    // Any old away entry is removed here and rewritten below only if the folder is still
    // unreachable. Its look is therefore refreshed on each sync.
    const bool was_away = watch.away.erase(folder.id) > 0;
    if (!there) {
      // The walk reports it unreachable; a watch on a drive's empty mount
      // point would see nothing of the drive once it is back.
      watch.away[folder.id] = {folder, scan::look_at_folder(folder.path)};
      // Warns only when the folder goes away, not at each sync while it stays away.
      if (!was_away)
        log_event(LogLevel::Warn, log_target::kWatch,
                  "library folder is not reachable, keeping its photos until it is back",
                  {field_display("path", folder.path)});
      continue;
    }
    // On success the folder leaves polling and is fresh, so a folder once polled is walked whole
    // when its watch finally starts.
    if (auto watched = start_watching(watch, path); watched) {
      remember_alias(*watch.aliases, path);
      watch.polled.erase(folder.id);
      watch.watched[folder.id] = path;
      log_event(LogLevel::Info, log_target::kWatch, "watching", {field_display("path", folder.path)});
      fresh.push_back(folder.id);
    } else if (watch.polled.insert(folder.id).second) {
      fresh.push_back(folder.id);
      log_event(LogLevel::Warn, log_target::kWatch,
                "cannot watch this folder, polling it instead (on Linux, see fs.inotify.max_user_watches)",
                {field_display("path", folder.path), field_error("error", watched.error())});
    } else if (was_away) {
      fresh.push_back(folder.id);
    }
  }
  return fresh;
}

bool any_folder_back(const FolderWatch& watch, const FolderReachable& reachable) {
  return std::ranges::any_of(watch.away, [&](const auto& entry) {
    const AwayFolder& away = entry.second;
    // `&&` short-circuits: the cheap look comparison comes first, and `reachable`, which may be
    // costly, is asked only when the path looks different.
    return scan::look_at_folder(away.folder.path) != away.look && reachable(away.folder);
  });
}

TakenChanges take_changes(FolderWatch& watch) {
  ChangeSet& changes = *watch.changes;
  // Cleared first, so a change from now on sends a wake of its own.
  changes.woken.store(false);
  TakenChanges taken;
  {
    std::lock_guard lock(changes.mutex);
    // The paths are moved out and the set cleared under the same lock the handler takes, so no
    // path is added between the copy and the clear.
    taken.paths.assign(std::make_move_iterator(changes.paths.begin()), std::make_move_iterator(changes.paths.end()));
    changes.paths.clear();
  }
  // `exchange` reads and clears the lost flag in one step, so a loss reported meanwhile is taken
  // either now or at the next take.
  taken.lost = changes.lost.exchange(false);
  return taken;
}

void on_folder_events(const platform::FolderDelivery& delivery, ChangeSet& changes, RootAliases& aliases,
                      const IndexerWakeSender& wake) {
  // A failed delivery means paths may be missing, so the next cycle walks every folder instead of
  // trusting the set.
  if (const auto* error = std::get_if<Error>(&delivery)) {
    log_event(LogLevel::Warn, log_target::kWatch, "the watcher lost events", {field_error("error", *error)});
    changes.lost.store(true);
  } else {
    const auto& event = std::get<platform::FolderEvent>(delivery);
    if (event.rescan) {
      // A rescan event's paths are ignored. Marking the changes lost makes the next cycle walk
      // everything.
      changes.lost.store(true);
    } else {
      if (only_access(event.kind)) return;
      // The alias list is copied under its own lock and released before the change lock is taken.
      // The two mutexes are thus never held together.
      std::vector<RootAlias> list;
      {
        std::lock_guard lock(aliases.mutex);
        list = aliases.list;
      }
      std::vector<std::filesystem::path> paths;
      paths.reserve(event.paths.size());
      for (const auto& path : event.paths) paths.push_back(stored_form(path, list));
      std::lock_guard lock(changes.mutex);
      // The set keeps each path once, so a file written repeatedly in a burst is applied once.
      for (auto& path : paths) changes.paths.insert(std::move(path));
    }
  }
  // Only the call that turns `woken` from false to true sends a wake. A burst of 1000 deliveries
  // thus sends one, until `take_changes` clears the flag.
  if (!changes.woken.exchange(true)) wake.send(IndexerWake::FileChanges);
}

}  // namespace morvel::agent
