// The system's file-system event service, as the folder watcher needs it:
// watch a library folder and everything under it, stop watching it, and
// deliver each change with its kind and its paths on a thread of its own.
//
// On Linux this is inotify: one watch per directory under each folder (the
// folder itself followed when it is a link; links and hidden directories
// inside it are not), and a directory that appears is watched at once. Paths
// are made from a table of watched directories under the folder's path as
// the caller gave it, so they arrive in that form and not as the kernel's
// canonical path. Folders that contain one another share the kernel's watch
// of a directory; each folder counts its own use of it.
//
// Two things no watched directory tells of are looked for besides. A
// directory that could not be watched for want of permission (or an I/O
// error), the folder itself included, is tried again every `look_again`
// and, once it can be read, watched with everything under it and reported
// as created. A drive mounted or unmounted inside a folder (the mount table
// changed) has the directory at its mount point watched afresh, whichever
// of the drive or the directory it covered now shows there, and reported;
// one at the folder itself or above it reports the folder.
//
//   auto events = FolderEvents::start([](FolderDelivery d) { ... });
//   if (events) (*events)->watch("/home/me/Pictures");
//
// Only events that can change what the index holds are asked for: creation,
// deletion, moves, writes and metadata. Reading a photo delivers nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "core/error.h"

namespace morvel::platform {

enum class FolderEventKind : uint8_t {
  Created,
  Removed,
  Renamed,
  Modified,          // the file's data
  Attributes,        // its other metadata
  ClosedAfterWrite,
  Access,            // a read, an open, a close after reading
  Unknown,
};

struct FolderEvent {
  FolderEventKind kind = FolderEventKind::Unknown;
  std::vector<std::filesystem::path> paths;  // absolute, under the watched folder's path
  bool rescan = false;  // events were dropped: what is under the folders must be read again
};

// One delivery: an event, or the error that stopped events from arriving
// (a watch that could not be added for a new directory, a failed read).
using FolderDelivery = std::variant<FolderEvent, Error>;
using FolderEventHandler = std::function<void(const FolderDelivery&)>;

struct FolderEventsOptions {
  // Tests: the number of kernel watches at which one more fails as the
  // system's own limit does. 0 leaves only the system's limit.
  size_t watch_limit = 0;
  // How often directories that could not be read are tried again.
  std::chrono::milliseconds look_again{std::chrono::seconds(2)};
};

class FolderEvents {
 public:
  // Starts the delivery thread "watch", which runs `handler` for every
  // delivery, in order. Fails when the system's event service cannot be
  // opened.
  static Result<std::unique_ptr<FolderEvents>> start(FolderEventHandler handler, FolderEventsOptions options = {});
  // Stops the delivery thread and drops every watch; the handler is not
  // called once this returns.
  ~FolderEvents();
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;

  // Watches the folder and every directory under it. On the system's limit
  // of watches (or of open descriptors) no watch of this folder is kept and
  // the error says so; a folder that is there but cannot be read yet counts
  // as watched, and is looked at again. Watching a folder watched already
  // does nothing.
  Result<void> watch(const std::filesystem::path& folder);
  // Drops the folder's watches; the kernel keeps a directory's watch while
  // another folder still uses it.
  void unwatch(const std::filesystem::path& folder);
  // Whether the folder is still watched whole: false once it is gone, was
  // moved, lost watches it needed, or its path leads to another directory
  // than the one watched (a drive mounted or unmounted there, another
  // folder moved into its place).
  bool watching(const std::filesystem::path& folder) const;

  // Tests: delivers what the kernel's overflow of its event queue delivers.
  void inject_overflow();

  struct State;

 private:
  explicit FolderEvents(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morvel::platform
