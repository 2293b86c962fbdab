#include "vault/private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/own_files.h"

namespace morvel::vault {
namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }
std::unexpected<Error> last_error() { return fail(io_error(last_errno())); }

// The system calls read a path only up to its first NUL byte: one that holds
// a NUL would name another file than the one asked for.
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }
std::unexpected<Error> nul_in_path() { return fail("the path holds a NUL byte"); }

constexpr const char* kNotARegularFile = "it is not a regular file";

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return fail(io_error(std::make_error_code(std::errc::io_error)));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes, syncs and closes; the descriptor is closed whatever happens.
Result<void> fill_and_close(int fd, std::span<const uint8_t> bytes) {
  Result<void> out = write_all(fd, bytes);
  if (out && ::fsync(fd) != 0) out = last_error();
  if (::close(fd) != 0 && out) out = last_error();
  return out;
}

Result<void> sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  Result<void> out;
  // Some file systems cannot sync a folder; the file itself is synced.
  if (::fsync(fd) != 0 && errno != EINVAL) out = last_error();
  ::close(fd);
  return out;
}

// A new file, never through a link, mode exactly 0600 (the umask may have
// taken bits away); -1 with errno set when it cannot be had.
int create_exclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());  // made exclusively here, so ours to remove
    errno = err;
    return -1;
  }
  return fd;
}

// A fresh temporary file beside `path`, open for writing, mode exactly 0600.
Result<int> create_temp(const std::string& folder, const std::string& base, std::string& temp_path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%llx", static_cast<int>(::getpid()), counter++,
                  static_cast<unsigned long long>(tick) & 0xffffffULL);
    temp_path = folder + "/." + base + suffix;
    const int fd = create_exclusive(temp_path);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return last_error();
  }
  return fail(io_error(std::make_error_code(std::errc::file_exists)));
}

// Exclusive creation straight at `path`, for file systems without hard links.
Result<void> create_in_place(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = create_exclusive(path);
  if (fd < 0) return last_error();
  Result<void> out = fill_and_close(fd, bytes);
  if (!out) ::unlink(path.c_str());  // ours alone: it was created exclusively
  return out;
}

// The umask may have taken bits away, and an earlier file may have had more:
// the mode must be exactly `mode`.
Result<OwnedFd> with_mode(int fd, mode_t mode) {
  if (fd < 0) return last_error();
  OwnedFd owned(fd);
  if (::fchmod(fd, mode) != 0) return last_error();
  return owned;
}

Result<void> place(const std::string& path, std::span<const uint8_t> bytes, bool replace) {
  if (holds_nul(path)) return nul_in_path();
  std::filesystem::path p(path);
  std::string folder = p.parent_path().string();
  if (folder.empty()) folder = ".";
  std::string base = p.filename().string();
  if (base.empty() || base == "." || base == "..") return fail(io_error(std::make_error_code(std::errc::is_a_directory)));

  std::string temp;
  MORVEL_TRY(int fd, create_temp(folder, base, temp));
  Result<void> out = fill_and_close(fd, bytes);
  if (out) {
    if (replace) {
      if (::rename(temp.c_str(), path.c_str()) != 0) out = last_error();
    } else if (::link(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      out = fail(io_error(std::error_code(err, std::generic_category())));
      if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
        ::unlink(temp.c_str());
        out = create_in_place(path, bytes);
        if (out) out = sync_folder(folder);
        return out;
      }
    }
  }
  // After a rename the temporary name is gone; after a link it is a second name.
  if (!out || !replace) ::unlink(temp.c_str());
  if (out) out = sync_folder(folder);
  return out;
}

// O_NONBLOCK: the open of a planted FIFO never waits; O_NOFOLLOW: a link's
// target is left alone.
void restrict_to(const std::filesystem::path& path, mode_t kind, mode_t mode) {
  if (holds_nul(path)) return;
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != kind ||
      st.st_uid != ::geteuid())
    return;
  if ((st.st_mode & 07777) != mode) (void)::fchmod(fd.get(), mode);
}

}  // namespace

Error io_error(const std::error_code& ec) { return Error(ec.message()); }

Result<OwnedFd> create_private_file(const std::filesystem::path& path) {
  if (holds_nul(path)) return nul_in_path();
  const int fd = create_exclusive(path.string());
  if (fd < 0) return last_error();
  return OwnedFd(fd);
}

Result<OwnedFd> open_private_file(const std::filesystem::path& path, int flags) {
  if (holds_nul(path)) return nul_in_path();
  // O_NONBLOCK: a FIFO planted there is refused at once, never waited on
  // until someone opens its other end (a socket fails the open the same way).
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENXIO) return fail(kNotARegularFile);
  if (fd < 0) return last_error();
  OwnedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return fail(kNotARegularFile);
  // A hard link planted there would lend us a file that lives on elsewhere
  // under another name, whose content and mode are not ours to change.
  if (st.st_nlink > 1) return fail("another name leads to the same file");
  // Root could take it over; an ordinary account would fail to change its
  // mode: either way it is not ours to use.
  if (st.st_uid != ::geteuid()) return fail("it belongs to another account (uid " + std::to_string(st.st_uid) + ")");
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return last_error();
  return with_mode(owned.release(), 0600);
}

void restrict_file_to_owner(const std::filesystem::path& path) { restrict_to(path, S_IFREG, 0600); }

Result<void> claim_private_folder(const std::filesystem::path& folder) {
  if (holds_nul(folder)) return nul_in_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    return create_private_folders(folder);
  }
  // Whatever else is there (another account's folder, a link, a file) is
  // someone's and stays as it is: nothing is written there.
  if (auto why = not_own_folder(st); why && (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode)))
    return fail(Error(folder.string() + ": " + *why));
  if ((st.st_mode & 07777) != 0700) restrict_to(folder, S_IFDIR, 0700);
  return {};
}

Result<void> use_own_folder(const std::filesystem::path& folder) {
  if (holds_nul(folder)) return nul_in_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_with(io_error(last_errno()), folder.string());
    return with_context(create_private_folders(folder), "creating " + folder.string());
  }
  if (st.st_uid != ::geteuid())
    return fail(Error(folder.string() + ": it belongs to another account (uid " + std::to_string(st.st_uid) + ")"));
  // A link of the person's leads to a folder that must be theirs alone too.
  if (auto own = own_folder(folder); !own) return fail(std::move(own.error()));
  return {};
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  if (holds_nul(folder)) return nul_in_path();
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder) MORVEL_TRY_VOID(create_private_folders(parent));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Another process may have made it meanwhile.
    if (errno == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
    return last_error();
  }
  // A strict umask may have taken the owner's own bits away.
  MORVEL_TRY_VOID(with_mode(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), 0700));
  return {};
}

Result<void> write_private_file(const std::string& path, std::span<const uint8_t> bytes) {
  return with_context(place(path, bytes, true), "writing " + path);
}

Result<void> write_new_private_file(const std::string& path, std::span<const uint8_t> bytes) {
  return with_context(place(path, bytes, false), "writing " + path);
}

Result<std::optional<std::vector<uint8_t>>> read_whole_file(const std::string& path) {
  // Keys and secrets are read from what is at `path` itself: a link's target
  // is not read, and a FIFO is not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
    return last_error();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = last_error();
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(io_error(std::make_error_code(std::errc::is_a_directory)));
    return fail(kNotARegularFile);
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_error();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace morvel::vault
