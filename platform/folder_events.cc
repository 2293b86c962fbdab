#include "platform/folder_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/paths.h"
#include "core/thread_name.h"
#include "platform/mount_table.h"

namespace morvel::platform {

namespace {

// What can change the index: never IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE,
// so reading a photo wakes nobody.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Errors that say the system has no room for more watches: the folder
// cannot be watched whole.
bool is_limit(int err) { return err == ENOSPC || err == EMFILE || err == ENFILE || err == ENOMEM; }

// Errors after which a directory that is there may be read later: its
// permission bits, or its disk for a moment.
bool unreadable_for_now(int err) { return err == EACCES || err == EPERM || err == EIO; }

bool is_hidden(const std::filesystem::path& relative) {
  for (const auto& part : relative)
    if (part.native().starts_with('.')) return true;
  return false;
}

// The path with links resolved, or the path itself when that fails.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

FolderEventKind kind_of(uint32_t mask) {
  if (mask & IN_CREATE) return FolderEventKind::Created;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_UNMOUNT)) return FolderEventKind::Removed;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return FolderEventKind::Renamed;
  if (mask & IN_MODIFY) return FolderEventKind::Modified;
  if (mask & IN_ATTRIB) return FolderEventKind::Attributes;
  if (mask & IN_CLOSE_WRITE) return FolderEventKind::ClosedAfterWrite;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return FolderEventKind::Access;
  return FolderEventKind::Unknown;
}

}  // namespace

struct FolderEvents::State {
  using Clock = std::chrono::steady_clock;

  int inotify_fd = -1;
  int wake_fd = -1;  // stop, an injected overflow, or a place to look at again
  FolderEventHandler handler;
  FolderEventsOptions options;
  std::atomic<bool> stopping{false};
  std::atomic<bool> overflow_requested{false};
  std::thread thread;

  // The watch table. A directory's events become paths through it, so they
  // carry the folder's path as the caller spelled it.
  mutable std::mutex mutex;
  std::map<std::string, std::map<std::string, int>> folders;  // folder → its directories → watch
  // The directory each folder was when its watch began (links followed): a
  // drive mounted or unmounted there, or another directory moved in, leaves
  // the watch on what is no longer the folder. With it the folder's path
  // as the mount table spells it.
  struct Root {
    std::pair<dev_t, ino_t> identity;
    std::string resolved;
  };
  std::map<std::string, Root> roots;
  // (folder, directory): directories that could not be read when their
  // watch was due, tried again every `look_again` from `next_look` on.
  std::set<std::pair<std::string, std::string>> unreadable;
  Clock::time_point next_look{};
  MountTable mounts;
  std::unordered_map<int, std::vector<std::pair<std::string, std::string>>> users;  // watch → (folder, directory)

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adds the watch of one directory for the folder; the errno when it fails.
  int add_directory(const std::string& folder, const std::string& dir, bool follow) {
    const int wd = inotify_add_watch(inotify_fd, dir.c_str(), kMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return errno;
    auto& entries = users[wd];
    if (entries.empty() && options.watch_limit > 0 && users.size() > options.watch_limit) {
      users.erase(wd);
      inotify_rm_watch(inotify_fd, wd);
      return ENOSPC;
    }
    folders[folder][dir] = wd;
    const std::pair<std::string, std::string> use{folder, dir};
    if (std::find(entries.begin(), entries.end(), use) == entries.end()) entries.push_back(use);
    return 0;
  }

  // Watches `top` and every directory under it that is neither a link nor
  // hidden. Directories that vanish or cannot be read meanwhile are passed
  // over; the system's limit fails the whole folder.
  Result<void> add_tree(const std::string& folder, const std::string& top) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      const bool is_folder = dir == folder;
      if (int err = add_directory(folder, dir, is_folder); err != 0) {
        if (is_limit(err)) return fail_with(Error(std::strerror(err)), "watching " + dir);
        if (unreadable_for_now(err)) unreadable.emplace(folder, dir);
        else if (is_folder) return fail_with(Error(std::strerror(err)), "watching " + dir);
        continue;
      }
      DIR* listing = ::opendir(dir.c_str());
      if (!listing) {
        // Watched, but what lies below it is not known yet.
        if (unreadable_for_now(errno)) unreadable.emplace(folder, dir);
        continue;
      }
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with('.')) continue;  // ".", ".." and hidden directories
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          directory = ::fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (directory) pending.push_back(dir + "/" + std::string(name));
      }
      ::closedir(listing);
    }
    return {};
  }

  void release(const std::string& folder, const std::string& dir, int wd) {
    auto it = users.find(wd);
    if (it == users.end()) return;
    std::erase(it->second, std::pair<std::string, std::string>{folder, dir});
    if (it->second.empty()) {
      users.erase(it);
      inotify_rm_watch(inotify_fd, wd);  // fails harmlessly when the kernel dropped it already
    }
  }

  // Drops the folder's watches of `dir` and everything under it; of the
  // folder itself, the folder is no longer watched at all.
  void drop(const std::string& folder, const std::string& dir) {
    std::erase_if(unreadable, [&](const auto& place) {
      return place.first == folder && (place.second == dir || strictly_below(place.second, dir));
    });
    if (dir == folder) roots.erase(folder);
    auto f = folders.find(folder);
    if (f == folders.end()) return;
    auto& dirs = f->second;
    if (auto self = dirs.find(dir); self != dirs.end()) {
      release(folder, dir, self->second);
      dirs.erase(self);
    }
    // Everything under "dir/" sorts before "dir0", the character after "/".
    auto first = dirs.lower_bound(dir + "/"), last = dirs.lower_bound(dir + "0");
    for (auto it = first; it != last; ++it) release(folder, it->first, it->second);
    dirs.erase(first, last);
    if (dir == folder) {
      for (const auto& [path, wd] : dirs) release(folder, path, wd);
      folders.erase(f);
    }
  }

  // The kernel dropped a watch: its directory is gone or was unmounted. A
  // folder that loses its own directory is no longer watched.
  void forget(int wd) {
    auto it = users.find(wd);
    if (it == users.end()) return;
    const auto entries = std::move(it->second);
    users.erase(it);
    for (const auto& [folder, dir] : entries) {
      auto f = folders.find(folder);
      // A directory watched anew since (a drive unmounted there) keeps its new watch.
      if (f == folders.end() || !f->second.contains(dir) || f->second.at(dir) != wd) continue;
      if (dir == folder) drop(folder, folder);
      else f->second.erase(dir);
    }
  }

  // Turns one kernel event into deliveries, keeping the table in step:
  // a new directory is watched at once, one that left is dropped.
  void decode(const inotify_event& ev, std::vector<FolderDelivery>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(FolderEvent{FolderEventKind::Unknown, {}, true});
      return;
    }
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      return;
    }
    auto it = users.find(ev.wd);
    if (it == users.end()) return;  // a watch dropped since the event was queued
    const auto entries = it->second;
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();

    FolderEvent event{kind_of(ev.mask), {}, false};
    for (const auto& [folder, dir] : entries) {
      std::filesystem::path path = name.empty() ? dir : dir + "/" + name;
      if (std::find(event.paths.begin(), event.paths.end(), path) == event.paths.end())
        event.paths.push_back(std::move(path));
    }
    for (const auto& [folder, dir] : entries) {
      if (!folders.contains(folder)) continue;
      const std::string child = dir + "/" + name;
      // A directory that could not be read had its permissions changed.
      if (ev.mask & IN_ATTRIB) {
        const std::string place = name.empty() ? dir : child;
        if (unreadable.erase({folder, place}) > 0) {
          if (auto added = add_tree(folder, place); !added) {
            drop(folder, folder);
            out.push_back(added.error());
            continue;
          }
        }
      }
      if ((ev.mask & IN_ISDIR) && !name.empty()) {
        if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) drop(folder, child);
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !name.starts_with('.')) {
          if (auto added = add_tree(folder, child); !added) {
            drop(folder, folder);
            out.push_back(added.error());
          }
        }
      }
      // A folder moved away keeps its watches in the kernel, under paths
      // that no longer hold.
      if (name.empty() && (ev.mask & IN_MOVE_SELF) && dir == folder) drop(folder, folder);
    }
    out.push_back(std::move(event));
  }

  // Tries the directories that could not be read again; each that is
  // watched now is reported, so that what it holds is walked.
  void look_again(std::vector<FolderDelivery>& out) {
    const auto places = std::exchange(unreadable, {});
    for (const auto& [folder, dir] : places) {
      if (!roots.contains(folder)) continue;
      if (auto added = add_tree(folder, dir); !added) {
        drop(folder, folder);
        out.push_back(added.error());
        continue;
      }
      auto f = folders.find(folder);
      if (f != folders.end() && f->second.contains(dir) && !unreadable.contains({folder, dir}))
        out.push_back(FolderEvent{FolderEventKind::Created, {dir}, false});
    }
  }

  // Mounts came or went at `points`. One inside a folder: the directory
  // there is another now (the drive, or the directory it covered), so its
  // watches are made afresh and it is reported. One at the folder or above
  // it: the folder is reported, and its owner looks at it again.
  void mounts_changed(const std::set<std::string>& points, std::vector<FolderDelivery>& out) {
    std::vector<std::pair<std::string, std::string>> watched;
    for (const auto& [folder, root] : roots) watched.emplace_back(folder, root.resolved);
    for (const auto& [folder, real] : watched) {
      for (const std::string& point : points) {
        if (!roots.contains(folder)) break;
        if (path_below(real, point)) {
          out.push_back(FolderEvent{FolderEventKind::Unknown, {folder}, false});
          continue;
        }
        auto inside = path_below(point, real);
        if (!inside || is_hidden(*inside)) continue;
        const std::string dir = (std::filesystem::path(folder) / *inside).string();
        drop(folder, dir);
        if (auto added = add_tree(folder, dir); !added) {
          drop(folder, folder);
          out.push_back(added.error());
          break;
        }
        out.push_back(FolderEvent{FolderEventKind::Unknown, {dir}, false});
      }
    }
  }

  // What nothing in the watched directories tells of: the mount table's
  // changes, and the time to look at unreadable directories again.
  void look_around(bool mounts_moved, std::vector<FolderDelivery>& out) {
    std::lock_guard lock(mutex);
    if (mounts_moved) mounts_changed(mounts.changed_points(), out);
    if (!unreadable.empty() && Clock::now() >= next_look) {
      look_again(out);
      next_look = {};
    }
  }

  // How long the next wait for events may last: until the next look at
  // unreadable directories, or for ever when there are none.
  int wait_ms() {
    std::lock_guard lock(mutex);
    if (unreadable.empty()) {
      next_look = {};
      return -1;
    }
    const auto now = Clock::now();
    if (next_look == Clock::time_point{}) next_look = now + options.look_again;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  // Wakes the delivery thread, to stop or to reckon its wait again.
  void nudge() {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void deliver(const std::vector<FolderDelivery>& deliveries) {
    for (const auto& d : deliveries) handler(d);
  }

  void run() {
    set_thread_name("watch");
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      // A descriptor below zero (no mount table) is passed over by poll.
      pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {mounts.fd(), POLLPRI, 0}};
      if (::poll(fds, 3, wait_ms()) < 0) {
        if (errno == EINTR) continue;
        deliver({fail_with(Error(std::strerror(errno)), "waiting for folder events").error()});
        return;
      }
      if (fds[1].revents) {
        uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
        if (stopping.load()) return;
        if (overflow_requested.exchange(false)) deliver({FolderEvent{FolderEventKind::Unknown, {}, true}});
      }
      // Before the events read with it: a mount precedes what was written
      // on the drive after it.
      std::vector<FolderDelivery> around;
      look_around((fds[2].revents & (POLLPRI | POLLERR)) != 0, around);
      deliver(around);
      if (!(fds[0].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          deliver({fail_with(Error(n < 0 ? std::strerror(errno) : "end of events"), "reading folder events").error()});
          return;
        }
        std::vector<FolderDelivery> deliveries;
        {
          std::lock_guard lock(mutex);
          for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            decode(*ev, deliveries);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          }
        }
        deliver(deliveries);
      }
    }
  }
};

Result<std::unique_ptr<FolderEvents>> FolderEvents::start(FolderEventHandler handler, FolderEventsOptions options) {
  auto state = std::make_unique<State>();
  state->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return fail(std::strerror(errno));
  state->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return fail(std::strerror(errno));
  state->handler = std::move(handler);
  state->options = options;
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FolderEvents>(new FolderEvents(std::move(state)));
}

FolderEvents::FolderEvents(std::unique_ptr<State> state) : state_(std::move(state)) {}

FolderEvents::~FolderEvents() {
  state_->stopping.store(true);
  state_->nudge();
  state_->thread.join();
}

Result<void> FolderEvents::watch(const std::filesystem::path& folder) {
  std::lock_guard lock(state_->mutex);
  const std::string root = folder.string();
  if (state_->roots.contains(root)) return {};
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail_with(Error(std::strerror(errno)), "watching " + root);
  if (auto added = state_->add_tree(root, root); !added) {
    state_->drop(root, root);
    return added;
  }
  state_->roots[root] = {{st.st_dev, st.st_ino}, resolved(root)};
  // A directory that could not be read is looked at again from now on.
  if (!state_->unreadable.empty()) state_->nudge();
  return {};
}

void FolderEvents::unwatch(const std::filesystem::path& folder) {
  std::lock_guard lock(state_->mutex);
  state_->drop(folder.string(), folder.string());
}

bool FolderEvents::watching(const std::filesystem::path& folder) const {
  std::lock_guard lock(state_->mutex);
  auto root = state_->roots.find(folder.string());
  if (root == state_->roots.end()) return false;
  struct stat st {};
  return ::stat(root->first.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == root->second.identity;
}

void FolderEvents::inject_overflow() {
  state_->overflow_requested.store(true);
  state_->nudge();
}

}  // namespace morvel::platform
