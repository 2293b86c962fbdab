#include "scan/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/thread_name.h"
#include "core/utf8.h"
#include "db/walk_rows.h"
#include "scan/log_targets.h"
#include "scan/walk_writer.h"

namespace morvel::scan {
namespace {

// The extension of a final component: after its last dot, when that dot is
// not the first character; nothing for "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_photo_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kPhotoExtensions = {"jpg",  "jpeg", "png", "gif",
                                                                       "webp", "heic", "heif"};
  auto ext = extension_of(name);
  if (!ext || ext->empty() || ext->size() > 4 || !is_valid_utf8(*ext)) return false;
  return std::ranges::find(kPhotoExtensions, ascii_lower(*ext)) != kPhotoExtensions.end();
}

// What a walk asks of a file: what lstat tells, and its birth time.
constexpr unsigned kFileFactsMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;

int64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// statx of `name` in `dir_fd` without following a final link; errno on failure.
int file_facts_stat(int dir_fd, const char* name, struct statx& stx) {
  return ::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kFileFactsMask, &stx) == 0 ? 0 : errno;
}

FileFacts facts_of(std::filesystem::path path, std::string_view name, const struct statx& stx) {
  FileFacts f;
  f.path = std::move(path);
  f.name = utf8_lossy(name);
  if (auto ext = extension_of(name); ext && is_valid_utf8(*ext)) f.ext = ascii_lower(*ext);
  f.size_bytes = static_cast<int64_t>(stx.stx_size);
  f.mtime_ns = stx.stx_mtime.tv_sec < 0 ? 0 : nanoseconds(stx.stx_mtime);
  f.dev = static_cast<int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  f.ino = static_cast<int64_t>(stx.stx_ino);
  if (stx.stx_mask & STATX_BTIME) f.born_ns = nanoseconds(stx.stx_btime);
  return f;
}

std::string errno_text(int err) { return std::strerror(err); }

// One directory's listing, read whole before anything below it is visited,
// so that only the directory's descriptor stays open while the walk goes
// deeper.
struct Listed {
  std::string name;
  unsigned char type;
};

// Walks one folder's tree and hands its photo files on in batches of 500.
// It knows nothing of the index: the sink writes each batch (on the walk's
// own thread, or handed to the thread that owns the connection).
class Walker {
 public:
  // Takes a full batch (and may empty it); false stops the walk.
  using Sink = std::function<bool(std::vector<FileFacts>& batch)>;

  // `inner_folders`: other library folders inside this one, not entered.
  Walker(Sink sink, const std::vector<std::string>& inner_folders)
      : sink_(std::move(sink)), inner_folders_(inner_folders) {
    batch_.reserve(kWalkBatch);
  }

  void walk(const std::filesystem::path& folder) {
    std::string root = folder.native();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The folder itself is followed when it is a link.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Kept even when gone: it was found reachable a moment ago, and a
      // library folder that cannot be reached loses nothing.
      const int err = errno;
      unread_.push_back(root);
      skip("reading " + utf8_lossy(root) + ": " + errno_text(err));
    } else {
      walk_directory(fd, root);
    }
    if (!stopped_ && !batch_.empty()) hand_on();
  }

  uint64_t unreadable_count() const { return unreadable_; }
  // The paths that could not be read: what was below them is not known.
  std::vector<std::string> take_unread() { return std::move(unread_); }

 private:
  void unreadable(const std::string& path, int err) {
    // What is gone needs no keeping; the next walk retires it.
    if (err != ENOENT) unread_.push_back(path);
    skip("reading " + utf8_lossy(path) + ": " + errno_text(err));
  }
  void skip(const std::string& error) {
    log_event(LogLevel::Warn, log_target::kWalk, "skipping unreadable entry", {field_display("error", error)});
    ++unreadable_;
  }

  void hand_on() {
    if (!sink_(batch_)) stopped_ = true;
    batch_.clear();
  }

  // Takes ownership of `fd`.
  void walk_directory(int fd, const std::string& dir) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      unreadable(dir, errno);
      ::close(fd);
      return;
    }
    const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
    if (std::ranges::find(on_path_, identity) != on_path_.end()) {
      skip("reading " + utf8_lossy(dir) + ": the directory is one of its own ancestors (a file system loop)");
      ::close(fd);
      return;
    }
    std::vector<Listed> entries;
    if (!list(fd, dir, entries)) return;  // list() closed it
    on_path_.push_back(identity);
    visit(fd, dir, entries);
    on_path_.pop_back();
    ::close(fd);
  }

  // Reads the listing; on failure logs it, closes `fd` and returns false.
  bool list(int fd, const std::string& dir, std::vector<Listed>& entries) {
    const int listing_fd = ::dup(fd);
    DIR* d = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!d) {
      unreadable(dir, errno);
      if (listing_fd >= 0) ::close(listing_fd);
      ::close(fd);
      return false;
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        // What was listed before the failure is still walked, and what
        // was not listed is kept.
        if (errno != 0) unreadable(dir, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);
    return true;
  }

  void visit(int fd, const std::string& dir, const std::vector<Listed>& entries) {
    for (const Listed& entry : entries) {
      if (stopped_) return;
      // Hidden entries below the folder are skipped, hidden folders not entered.
      if (entry.name.front() == '.') continue;
      const std::string path = dir == "/" ? "/" + entry.name : dir + "/" + entry.name;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          unreadable(path, errno);
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      const bool photo = type == DT_REG && is_photo_name(entry.name);
      if ((type == DT_DIR || photo) && !is_valid_utf8(entry.name)) {
        // The index keeps paths as text: such a name could not be opened
        // again from it, and two of them would read as one.
        log_event(LogLevel::Warn, log_target::kWalk, "skipping a name that is not valid UTF-8",
                  {field_display("path", utf8_lossy(path))});
        ++unreadable_;
        continue;
      }
      if (type == DT_DIR) {
        // Another library folder holds what is inside it.
        if (!inner_folders_.empty() && std::ranges::find(inner_folders_, path) != inner_folders_.end()) continue;
        const int child = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          unreadable(path, errno);
          continue;
        }
        walk_directory(child, path);
      } else if (photo) {
        add_file(fd, entry.name, path);
      }
    }
  }

  void add_file(int dir_fd, const std::string& name, const std::string& path) {
    struct statx st {};
    if (const int err = file_facts_stat(dir_fd, name.c_str(), st); err != 0) {
      const std::string shown = utf8_lossy(path);
      const Error error = Error(errno_text(err)).context("stat " + shown);
      log_event(LogLevel::Warn, log_target::kWalk, "skipping file",
                {field_display("path", shown), field_error("error", error)});
      ++unreadable_;
      // A file gone since the listing is retired; one that could not be
      // examined is kept meanwhile.
      if (err != ENOENT) unread_.push_back(path);
    } else {
      batch_.push_back(facts_of(path, name, st));
    }
    if (batch_.size() >= kWalkBatch) hand_on();
  }

  Sink sink_;
  const std::vector<std::string>& inner_folders_;
  bool stopped_ = false;
  uint64_t unreadable_ = 0;
  std::vector<std::string> unread_;
  std::vector<FileFacts> batch_;
  std::vector<std::pair<dev_t, ino_t>> on_path_;  // directories from the folder down to the current one
};

// Full batches passed from the walking thread to the thread that writes
// them, one at a time: the walker waits while one is pending, so at most two
// batches are held besides the one being filled.
class Handoff {
 public:
  // False once the writer gave up.
  bool put(std::vector<FileFacts>& batch) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !pending_ || abandoned_; });
    if (abandoned_) return false;
    pending_ = std::move(batch);
    changed_.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard lock(lock_);
    finished_ = true;
    changed_.notify_all();
  }
  void abandon() {
    std::lock_guard lock(lock_);
    abandoned_ = true;
    changed_.notify_all();
  }
  // The next batch, or nothing once the walk is finished.
  std::optional<std::vector<FileFacts>> take() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return pending_ || finished_; });
    if (!pending_) return std::nullopt;
    auto batch = std::move(pending_);
    pending_.reset();
    changed_.notify_all();
    return batch;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<std::vector<FileFacts>> pending_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace

std::string report_text(const Report& r) {
  return "{\"added\":" + std::to_string(r.added) + ",\"unchanged\":" + std::to_string(r.unchanged) +
         ",\"modified\":" + std::to_string(r.modified) + ",\"moved\":" + std::to_string(r.moved) +
         ",\"removed\":" + std::to_string(r.removed) + ",\"placeholders\":" + std::to_string(r.placeholders) +
         ",\"unreadable\":" + std::to_string(r.unreadable) + "}";
}

bool is_photo_file(const std::filesystem::path& path) { return is_photo_name(path.filename().native()); }

Result<std::optional<FileFacts>> stat_photo_file(const std::filesystem::path& path) {
  struct statx st {};
  if (const int err = file_facts_stat(AT_FDCWD, path.c_str(), st); err != 0)
    return fail_with(Error(errno_text(err)), "stat " + utf8_lossy(path.native()));
  return std::optional<FileFacts>(facts_of(path, path.filename().native(), st));
}

Result<FileFacts> stat_opened_photo_file(int fd, const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kFileFactsMask, &st) != 0)
    return fail_with(Error(errno_text(errno)), "stat " + utf8_lossy(path.native()));
  return facts_of(path, path.filename().native(), st);
}

namespace {

// The rows below what the walk could not read count as seen: a folder that
// could not be read for a moment keeps its photos, as an unreachable
// library folder does.
Result<void> keep_unread(db::Connection& conn, int64_t folder_id, int64_t walk_gen,
                         const std::vector<std::string>& unread, Report& report) {
  for (const std::string& path : unread) {
    MORVEL_TRY(int64_t kept, db::keep_unread_photos(conn, folder_id, path, walk_gen));
    report.unchanged += static_cast<uint64_t>(kept);
  }
  return {};
}

}  // namespace

Result<void> walk_folder(db::Connection& conn, int64_t folder_id, int64_t walk_gen, const std::filesystem::path& folder,
                         Report& report, const std::vector<std::string>& inner_folders) {
  // The file system is read on a thread of its own while this one writes
  // the batch before, so neither waits for the other.
  Handoff handoff;
  uint64_t unreadable = 0;
  std::vector<std::string> unread;
  std::thread walking;
  try {
    walking = std::thread([&] {
      set_thread_name("walk");
      Walker walker([&](std::vector<FileFacts>& batch) { return handoff.put(batch); }, inner_folders);
      walker.walk(folder);
      unreadable = walker.unreadable_count();
      unread = walker.take_unread();
      handoff.finish();
    });
  } catch (const std::system_error&) {
    // Without a thread the same walk writes each batch as it fills.
    Result<void> written;
    WalkWriter writer(conn, folder_id, walk_gen);
    Walker walker([&](std::vector<FileFacts>& batch) {
      written = writer.upsert(batch, report);
      return written.has_value();
    }, inner_folders);
    walker.walk(folder);
    report.unreadable += walker.unreadable_count();
    if (!written) return written;
    return keep_unread(conn, folder_id, walk_gen, walker.take_unread(), report);
  }
  Result<void> written;
  WalkWriter writer(conn, folder_id, walk_gen);
  while (auto batch = handoff.take()) {
    if (!written) continue;  // draining what the walker still hands on
    written = writer.upsert(*batch, report);
    if (!written) handoff.abandon();
  }
  walking.join();
  report.unreadable += unreadable;
  if (!written) return written;
  return keep_unread(conn, folder_id, walk_gen, unread, report);
}

}  // namespace morvel::scan
