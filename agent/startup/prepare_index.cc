#include "agent/startup/prepare_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/fd.h"
#include "db/lib.h"
#include "db/sqlite.h"
#include "scan/thumbs.h"
#include "vault/private_file.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::array<char, 16> kPlainHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                               'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// The page size of an encrypted index: the encryption's default, which
// nothing here changes.
constexpr uintmax_t kEncryptedPageBytes = 4096;

enum class FileKind { Nothing, Plain, Other };

Result<FileKind> tell_kind(const fs::path& index) {
  // Checked before as this account's own regular file; a link or FIFO put
  // there since is still neither followed nor waited on.
  int fd = ::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileKind::Nothing;
    return fail_with(Error(std::strerror(errno)), "reading " + index.string());
  }
  std::array<char, 16> head{};
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (n <= 0) return FileKind::Nothing;
  return n == 16 && head == kPlainHeader ? FileKind::Plain : FileKind::Other;
}

// Holds an exclusive advisory lock on the index file for the whole
// preparation. Stdio mode takes no agent lock, so a second agent starting on
// the same index must not remove, check or rename a copy the first is still
// writing. SQLite's own locks are POSIX record locks, which flock() does not
// touch.
class IndexLock {
 public:
  IndexLock() = default;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Locks the file now at `index`, waiting for another holder; when that
  // holder replaced the file meanwhile, locks the new one. Without a file to
  // open nothing is held, and telling the file's kind reports why.
  void take(const fs::path& index) {
    for (;;) {
      int fd = ::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      int rc;
      do rc = ::flock(fd, LOCK_EX);
      while (rc != 0 && errno == EINTR);
      struct stat held {}, now {};
      if (rc != 0 || (::fstat(fd, &held) == 0 && ::stat(index.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
                      held.st_ino == now.st_ino)) {
        fd_ = fd;  // a file system without flock() still gets the preparation
        return;
      }
      ::close(fd);
    }
  }

 private:
  int fd_ = -1;
};

// Makes renames in the index's folder durable before anything is written
// beside them: the new index must not be seen beside the old file's name.
void sync_folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

Result<void> export_encrypted(db::Connection& plain, const fs::path& copy, const vault::Key32& key,
                              int64_t user_version) {
  // The path and key are bound, never spliced into SQL: a quote or bytes that
  // are not UTF-8 in the path land exactly where the rename expects the copy.
  // An absolute path cannot be taken for a "file:" URI.
  std::error_code ec;
  fs::path target = fs::absolute(copy, ec);
  if (ec) target = copy;
  std::string key_text = db::raw_key_text(key);
  {
    MORVEL_TRY(auto attach, plain.prepare("ATTACH DATABASE ?1 AS encrypted KEY ?2"));
    attach.bind(1, std::string_view(target.native())).bind(2, std::string_view(key_text));
    auto attached = attach.run();
    std::fill(key_text.begin(), key_text.end(), '\0');
    MORVEL_TRY_VOID(attached);
  }
  MORVEL_TRY_VOID(plain.exec("PRAGMA encrypted.auto_vacuum = INCREMENTAL"));
  MORVEL_TRY_VOID(plain.exec("SELECT sqlcipher_export('encrypted')"));
  MORVEL_TRY_VOID(plain.exec("PRAGMA encrypted.user_version = " + std::to_string(user_version)));
  return plain.exec("DETACH DATABASE encrypted");
}

// `path` as the file name of an SQLite URI: every byte but a few plain ones
// written as %HH, so that no "?", "#" or "%" in it is read as the URI's own.
std::string uri_file_name(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Whether the plain database at `index` is a library's index, made before
// libraries were encrypted: it holds the index's own tables. Nothing is
// written into another program's database, nor made beside it: with no
// write-ahead log beside it the whole database is in the file, read as it
// is; with one, a read-only connection reads it, and never folds it in.
Result<bool> holds_index_schema(const fs::path& index) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(index, ec);
  const bool logged = exists_no_follow(db::path_with_suffix(index, "-wal"));
  const std::string name = logged || ec ? index.string() : uri_file_name(absolute) + "?immutable=1";
  auto opened = db::Connection::open_with_flags(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return fail_with(std::move(opened.error()), "reading the unencrypted database " + index.string());
  MORVEL_TRY(auto tables, opened->query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                              "('schema_migration', 'folder', 'photo')"),
             "reading the unencrypted database " + index.string());
  return tables.value_or(0) == 3;
}

// Whether the file at `index` could be an encrypted index: whole pages, the
// first of which is its salt and ciphertext, where no byte value stands
// much more often than one time in 256 (16 times in a page; more than 64
// is beyond any chance). A disk image, a document or a database of another
// kind is far from that.
Result<bool> could_be_encrypted_index(const fs::path& index) {
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(index, ec);
  if (ec) return fail_with(Error(ec.message()), "reading " + index.string());
  if (bytes == 0 || bytes % kEncryptedPageBytes != 0) return false;
  OwnedFd fd(::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::array<unsigned char, kEncryptedPageBytes> page{};
  const ssize_t n = fd ? ::pread(fd.get(), page.data(), page.size(), 0) : -1;
  if (n < 0) return fail_with(Error(std::strerror(errno)), "reading " + index.string());
  if (n != static_cast<ssize_t>(page.size())) return false;  // cut short meanwhile
  std::array<int, 256> seen{};
  for (unsigned char byte : page)
    if (++seen[byte] > 64) return false;
  return true;
}

// A file named by mistake for the index is left as it is, under its name.
std::unexpected<Error> not_an_index(const fs::path& index, std::string_view what) {
  return fail(index.string() + " is " + std::string(what) + ", not a library's index; nothing was changed: " +
              "give --index the library's index or a path where there is none yet, and start again");
}

Result<PrepareOutcome> encrypt_in_place(const fs::path& index, const vault::Key32& key) {
  // Another program's database named by mistake is no library: it stays
  // as it is, unencrypted and unchanged.
  MORVEL_TRY(bool library, holds_index_schema(index));
  if (!library) return not_an_index(index, "another program's database");
  const fs::path copy = db::path_with_suffix(index, ".encrypting");
  for (const char* suffix : {"", "-wal", "-shm"}) remove_quietly(db::path_with_suffix(copy, suffix));
  // The copy becomes the index: owner-only from the start, as SQLite would
  // make it with its own mode.
  MORVEL_TRY(OwnedFd made, vault::create_private_file(copy), "encrypting the index: creating " + copy.string());

  {
    auto opened = db::Connection::open_with_flags(index.string(), kOpenFlags);
    if (!opened) return fail_with(std::move(opened.error()), "opening the unencrypted index " + index.string());
    db::Connection plain = std::move(*opened);
    MORVEL_TRY_VOID(plain.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    MORVEL_TRY(auto version, plain.query_int64("PRAGMA user_version"));
    auto exported = export_encrypted(plain, copy, key, version.value_or(0));
    if (!exported) return fail_with(std::move(exported.error()), "encrypting the index");
  }
  {
    MORVEL_TRY(db::Connection check, db::Connection::open_with_flags(copy.string(), kOpenFlags));
    MORVEL_TRY_VOID(db::apply_index_key(check, &key, copy));
    MORVEL_TRY(auto answer, check.query_text("PRAGMA quick_check"));
    std::string text = answer.value_or("");
    if (text != "ok") return fail("the encrypted index failed its check: " + text);
  }
  std::error_code ec;
  fs::rename(copy, index, ec);
  if (ec) return fail_with(Error(ec.message()), "putting the encrypted index in place at " + index.string());
  sync_folder_of(index);
  remove_quietly(db::path_with_suffix(index, "-wal"));
  remove_quietly(db::path_with_suffix(copy, "-wal"));
  remove_quietly(db::path_with_suffix(index, "-shm"));
  remove_quietly(db::path_with_suffix(copy, "-shm"));
  return PrepareOutcome{PrepareOutcome::Kind::EncryptedNow, {}};
}

Result<PrepareOutcome> check_with_key(const fs::path& index, const fs::path& cache, const vault::Key32& key,
                                      bool key_is_new) {
  {
    MORVEL_TRY(db::Connection conn, db::Connection::open_with_flags(index.string(), kOpenFlags));
    auto keyed = db::apply_index_key(conn, &key, index);
    if (keyed) return PrepareOutcome{PrepareOutcome::Kind::EncryptedAlready, {}};
    // A disk too full for the index's shared-memory file, or a read that
    // failed, tells nothing of the key: the start stops with that error, and
    // nothing is set aside on it.
    if (!db::is_wrong_key(keyed.error())) return fail(std::move(keyed.error()));
  }
  if (!key_is_new) return fail("the index at " + index.string() + " does not open with the key in the keyring");
  // A file that is no encrypted index is one of the person's named by
  // mistake, which is not renamed aside and replaced by a new index.
  MORVEL_TRY(bool index_like, could_be_encrypted_index(index));
  if (!index_like) return not_an_index(index, "a file of another kind");

  const fs::path aside = free_aside_path(index);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = db::path_with_suffix(index, suffix);
    if (!exists_no_follow(from)) continue;
    std::error_code ec;
    fs::rename(from, db::path_with_suffix(aside, suffix), ec);
    if (ec) return fail_with(Error(ec.message()), "moving " + from.string() + " aside");
  }
  sync_folder_of(index);
  // The cached thumbnails were sealed with the lost key; only the cache's
  // own files go, whatever else the folder holds.
  scan::trim_thumbnail_cache(cache, 0);
  return PrepareOutcome{PrepareOutcome::Kind::SetAside, aside};
}

}  // namespace

fs::path free_aside_path(const fs::path& index) {
  for (uint64_t n = 0;; ++n) {
    std::string suffix = n == 0 ? ".unreadable" : ".unreadable." + std::to_string(n);
    fs::path candidate = db::path_with_suffix(index, suffix);
    if (!exists_no_follow(candidate) && !exists_no_follow(db::path_with_suffix(candidate, "-wal")) &&
        !exists_no_follow(db::path_with_suffix(candidate, "-shm")))
      return candidate;
  }
}

Result<PrepareOutcome> prepare_index(const fs::path& index, const fs::path& cache, const vault::Key32& key,
                                     bool key_is_new) {
  IndexLock lock;
  lock.take(index);
  MORVEL_TRY(FileKind kind, tell_kind(index));
  switch (kind) {
    case FileKind::Nothing: return PrepareOutcome{};
    case FileKind::Plain: return encrypt_in_place(index, key);
    case FileKind::Other: return check_with_key(index, cache, key, key_is_new);
  }
  return PrepareOutcome{};
}

}  // namespace morvel::agent
