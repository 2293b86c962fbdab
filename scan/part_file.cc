#include "scan/part_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/bytes.h"
#include "core/fd.h"
#include "core/own_files.h"
#include "vault/private_file.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBufferSize = 8192;
constexpr std::string_view kSuffix = ".part";

std::atomic<uint64_t> next_number{0};

Error system_error_now() { return Error(std::strerror(errno)); }

// The process id of a name "{name}.{pid}-{n}.part" whose {name} is one
// `ours` accepts, or 0 when the name is not of that form.
pid_t writer_of(std::string_view file, const std::function<bool(std::string_view)>& ours) {
  if (!file.ends_with(kSuffix)) return 0;
  file.remove_suffix(kSuffix.size());
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || !ours(file.substr(0, dot))) return 0;
  const std::string_view tag = file.substr(dot + 1);
  const size_t dash = tag.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == tag.size()) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(tag.data(), tag.data() + dash, pid);
  if (ec != std::errc() || end != tag.data() + dash || pid <= 0) return 0;
  uint64_t n = 0;
  auto [n_end, n_ec] = std::from_chars(tag.data() + dash + 1, tag.data() + tag.size(), n);
  if (n_ec != std::errc() || n_end != tag.data() + tag.size()) return 0;
  return pid;
}

}  // namespace

Result<PartFile> PartFile::create(const fs::path& folder, std::string_view name) {
  const std::string file = std::string(name) + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(next_number.fetch_add(1)) + std::string(kSuffix);
  fs::path path = folder / file;
  // A folder another account owns or can write (a models folder named by
  // mistake, root's start given another account's) holds nothing of ours:
  // nothing the agent makes goes there.
  if (auto own = own_folder(folder); !own) return fail_with(std::move(own.error()), "creating " + path.string());
  MORVEL_TRY(OwnedFd fd, vault::create_private_file(path), "creating " + path.string());
  return PartFile(fd.release(), std::move(path));
}

PartFile::PartFile(int fd, fs::path path)
    : fd_(fd), path_(std::move(path)), buffer_(std::make_unique<uint8_t[]>(kBufferSize)) {}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      used_(other.used_),
      written_(other.written_),
      placed_(std::exchange(other.placed_, true)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    used_ = other.used_;
    written_ = other.written_;
    placed_ = std::exchange(other.placed_, true);
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

void PartFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!placed_ && !path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  placed_ = true;
}

Result<void> PartFile::flush() {
  if (used_ == 0) return {};
  Result<void> wrote = write_all(fd_, std::string_view(reinterpret_cast<const char*>(buffer_.get()), used_));
  used_ = 0;
  return wrote;
}

Result<void> PartFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail("the file is closed");
  written_ += bytes.size();
  if (used_ + bytes.size() <= kBufferSize) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  MORVEL_TRY_VOID(flush());
  if (bytes.size() >= kBufferSize)  // a large piece goes straight out
    return write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

Result<void> PartFile::close() {
  if (fd_ < 0) return fail("the file is closed");
  Result<void> flushed = flush();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && flushed) return fail(system_error_now());
  return flushed;
}

Result<void> PartFile::place(const fs::path& destination) {
  if (fd_ >= 0) MORVEL_TRY_VOID(close());
  // Only a file of this account's is replaced (an earlier copy, or one
  // refused for its mode): another account's file, a link or a FIFO under
  // the name was not made by the agent, and stays.
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_uid == ::geteuid()))
    return fail(destination.string() + ": " + *not_own_file(st));
  if (::rename(path_.c_str(), destination.c_str()) != 0) return fail(system_error_now());
  placed_ = true;
  return {};
}

void remove_dead_part_files(const fs::path& folder, const std::function<bool(std::string_view)>& ours) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    struct stat st {};
    // Another account's file was not made by this agent, whatever its name.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const pid_t pid = writer_of(entry.path().filename().string(), ours);
    if (pid == 0 || pid == ::getpid()) continue;
    // Only "no such process" means dead: EPERM is a live process of another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

}  // namespace morvel::scan
