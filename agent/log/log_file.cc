#include "agent/log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "agent/log/logging.h"
#include "agent/log/scrub.h"
#include "core/fd.h"
#include "core/utf8.h"
#include "vault/private_file.h"

namespace morvel::agent {
namespace fs = std::filesystem;
namespace {

Error errno_error() { return Error(std::strerror(errno)); }

// Never through a link planted in the logs folder, and owner-only whatever
// mode the file had or the umask would give.
Result<int> open_append(const fs::path& path) {
  MORVEL_TRY(OwnedFd fd, vault::open_private_file(path, O_WRONLY | O_APPEND | O_CREAT),
             "opening log file " + path.string());
  return fd.release();
}

// Whether an existing log begins with a section header. Missing: nothing.
// O_NONBLOCK: a FIFO there is read as empty, never waited on.
Result<std::optional<bool>> is_sealed_log(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<bool>();
    return fail_with(errno_error(), "reading " + path.string());
  }
  std::string first;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = errno_error();
      ::close(fd);
      return fail_with(std::move(e), "reading " + path.string());
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    first.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) break;
  }
  ::close(fd);
  if (!is_valid_utf8(first)) return fail("the first line of " + path.string() + " is not UTF-8 text");
  return std::optional<bool>(first.starts_with(kSectionMagic));
}

Result<void> remove_unsealed_logs(const fs::path& folder) {
  for (std::string_view name : {kAgentLogOld, kAgentLog}) {
    fs::path p = folder / name;
    MORVEL_TRY(auto sealed, is_sealed_log(p));
    if (sealed && !*sealed && ::unlink(p.c_str()) != 0 && errno != ENOENT)
      return fail_with(errno_error(), "removing " + p.string());
  }
  return {};
}

// Whether the regular file at `path` begins as a log of this agent's does:
// empty, a sealed section's header, or a log line. Only its first bytes are
// read, and a FIFO put there meanwhile is not waited on.
Result<bool> begins_as_our_log(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_with(errno_error(), "reading " + path.string());
  char start[64];
  ssize_t n;
  do n = ::read(fd.get(), start, sizeof start);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail_with(errno_error(), "reading " + path.string());
  const std::string_view text(start, static_cast<size_t>(n));
  return text.empty() || text.starts_with(kSectionMagic) || begins_as_log_line(text);
}

// A file under our log names that this agent did not write (a folder of
// root's may hold other daemons' logs, the person's folder a log of another
// program's): removing it when sealing, appending to it, narrowing it or
// rotating over it would spoil or destroy it.
Result<void> only_our_logs(const fs::path& folder) {
  for (std::string_view name : {kAgentLog, kAgentLogOld}) {
    const fs::path p = folder / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (st.st_uid != ::geteuid())
      return fail(p.string() + ": it belongs to another account (uid " + std::to_string(st.st_uid) + ")");
    // A link, a FIFO or a second name is refused where the log is opened.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    MORVEL_TRY(bool ours, begins_as_our_log(p));
    if (!ours) return fail(p.string() + ": it holds what this agent did not write");
  }
  return {};
}

}  // namespace

LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<LogFile>> open_log_file(const fs::path& logs_folder, bool sealed,
                                               vault::SecretStore* store) {
  auto file = std::make_unique<LogFile>();
  // The person's folder keeps its mode (the log files are owner-only); one
  // another account owns or can write is not written to at all.
  MORVEL_TRY_VOID(vault::use_own_folder(logs_folder), "the logs folder cannot be used");
  MORVEL_TRY_VOID(only_our_logs(logs_folder), "the logs folder cannot be used");
  if (sealed) {
    if (!store) return fail("the log key could not be made: there is no secret store");
    MORVEL_TRY(file->log_public_key, prepare_log_key(*store, logs_folder));
  }
  file->path = logs_folder / kAgentLog;
  if (sealed)
    MORVEL_TRY_VOID(with_context(remove_unsealed_logs(logs_folder), "removing a log that is not sealed"));
  MORVEL_TRY(file->fd, open_append(file->path));
  vault::restrict_file_to_owner(logs_folder / kAgentLogOld);
  struct stat st {};
  file->written = ::fstat(file->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  file->mode = sealed ? LogFileMode::SealedWithoutLineKey : LogFileMode::Plain;
  MORVEL_TRY_VOID(with_context(start_sealed_section(*file), "starting a sealed log"));
  return file;
}

Result<void> LogFileSink::rotate() {
  LogFile& f = *file_;
  fs::path old = f.path.parent_path() / kAgentLogOld;
  ::rename(f.path.c_str(), old.c_str());  // a failure leaves the file growing; the line still goes out
  MORVEL_TRY(int fd, open_append(f.path));
  ::close(f.fd);
  f.fd = fd;
  f.written = 0;
  return start_sealed_section(f);
}

Result<void> LogFileSink::write_log_line(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  LogFile& f = *file_;
  std::string text = scrub_text(utf8_lossy(bytes));
  uint64_t adds = text.size();
  if (f.mode != LogFileMode::Plain) {
    std::string_view t = text;
    if (t.ends_with('\n')) t.remove_suffix(1);
    if (t.ends_with('\r')) t.remove_suffix(1);
    adds = sealed_line_length(t.size());
  }
  if (f.written + adds > kRotateBytes) MORVEL_TRY_VOID(rotate());
  switch (f.mode) {
    case LogFileMode::Plain:
      MORVEL_TRY_VOID(write_all(f.fd, text));
      f.written += text.size();
      break;
    case LogFileMode::Sealed: {
      MORVEL_TRY(std::string sealed, f.line_key.seal(text));
      MORVEL_TRY_VOID(write_all(f.fd, sealed));
      f.written += sealed.size();
      break;
    }
    case LogFileMode::SealedWithoutLineKey:
      return fail("the log has no line key");
  }
  return {};
}

Result<void> start_sealed_section(LogFile& file) {
  if (file.mode == LogFileMode::Plain) return {};
  file.mode = LogFileMode::SealedWithoutLineKey;
  file.line_key = LineKey();
  MORVEL_TRY(SealedSection section, new_sealed_section(file.log_public_key));
  MORVEL_TRY_VOID(write_all(file.fd, section.header));
  file.written += section.header.size();
  file.line_key = std::move(section.line_key);
  file.mode = LogFileMode::Sealed;
  return {};
}

}  // namespace morvel::agent
