// The folder watcher: lets the indexer apply the files that changed instead
// of walking every library folder. The system's event service reports
// changes under each library folder; the handler collects the changed paths
// in a set shared with the indexer and wakes it once per burst. A folder
// that cannot be watched is polled: only full walks, every five minutes,
// keep it up to date.
//
//   FolderWatch watch = make_folder_watch(wake_sender);
//   auto fresh = sync_watches(watch, folders);     // at the start of each cycle
//   TakenChanges changes = take_changes(watch);    // then what changed since
//
// The indexer thread owns the `FolderWatch`; the event service's thread runs
// `on_folder_events`. They share only the `ChangeSet` and the alias list.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "agent/index_control.h"
#include "db/folders.h"
#include "platform/folder_events.h"
#include "scan/folder_reach.h"

namespace morvel::agent {

// Changed paths between two cycles, shared by the handler and the indexer.
struct ChangeSet {
  std::mutex mutex;                         // "changes"
  std::set<std::filesystem::path> paths;    // equal when their components are
  std::atomic<bool> lost{false};            // events were lost: walk every folder
  std::atomic<bool> woken{false};           // a wake was sent and the changes not yet taken
};

// A library folder's canonical path (links resolved) and its path as the
// library stores it, for folders whose two differ.
struct RootAlias {
  std::filesystem::path reported_root;
  std::filesystem::path folder_path;
};

struct RootAliases {
  std::mutex mutex;
  std::vector<RootAlias> list;  // at most one per folder path
};

// Whether a library folder can be reached now. The cycle asks the walk's
// own test (scan/folder_reach.h); `is_reachable_directory` only asks whether
// its path is a directory (links followed).
using FolderReachable = std::function<bool(const db::FolderRow&)>;
bool is_reachable_directory(const db::FolderRow& folder);

// A folder away, and how its path looked when it was found so: asking the
// index whether an empty mount point's photos lie elsewhere reads every row
// of the folder, too much to do every few seconds while a drive is out.
struct AwayFolder {
  db::FolderRow folder;
  scan::FolderLook look;
};

struct FolderWatch {
  std::unique_ptr<platform::FolderEvents> system;  // absent where no event service could be had
  std::optional<Error> absent_because;             // why it is absent
  std::map<int64_t, std::filesystem::path> watched;
  std::set<int64_t> polled;
  // Library folders that could not be reached at the last sync (a drive
  // unplugged, a folder moved away): nothing tells of their return, so the
  // indexer looks for it, and a folder that is back is walked whole.
  std::map<int64_t, AwayFolder> away;
  // Library folders whose walk, or the writing of whose changes, failed (the
  // index's disk full, say): the next cycle walks them whole, and the
  // indexer runs it by itself after a back-off.
  std::set<int64_t> walk_again;
  std::shared_ptr<ChangeSet> changes = std::make_shared<ChangeSet>();
  std::shared_ptr<RootAliases> aliases = std::make_shared<RootAliases>();
};

// Builds the watch with the system watcher, whose handler wakes the indexer
// through `wake`. Without an event service the watch has no system watcher
// and every folder is polled.
FolderWatch make_folder_watch(IndexerWakeSender wake, platform::FolderEventsOptions options = {});

// Keeps the watches in step with the library folders (as `list_folders`
// gives them): folders that left lose their watch, reachable folders are
// watched, or polled when that fails, and folders that cannot be reached are
// neither and wait in `away` (WARN "library folder is not reachable, keeping
// its photos until it is back" when one goes). Returns the fresh folders:
// those whose watch or polling began now, and those back from away, which
// the cycle walks in full.
std::vector<int64_t> sync_watches(FolderWatch& watch, const std::vector<db::FolderRow>& folders,
                                  const FolderReachable& reachable = is_reachable_directory);

// Whether a folder that was away at the last sync can be reached again;
// `reachable` is asked only of a folder whose path looks otherwise than
// when it went away.
bool any_folder_back(const FolderWatch& watch, const FolderReachable& reachable);

struct TakenChanges {
  std::vector<std::filesystem::path> paths;  // in no particular order
  bool lost = false;
};

// Moves the changed paths out and reads the lost flag. The next change
// after this sends a new wake.
TakenChanges take_changes(FolderWatch& watch);

// The handler of one delivery, on the event service's thread: records the
// paths of a change (under the folder's stored path), or marks events lost;
// sends one kind-1 wake per burst.
void on_folder_events(const platform::FolderDelivery& delivery, ChangeSet& changes, RootAliases& aliases,
                      const IndexerWakeSender& wake);

}  // namespace morvel::agent
