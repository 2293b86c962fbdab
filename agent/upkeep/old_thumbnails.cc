#include "agent/upkeep/old_thumbnails.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/log.h"
#include "scan/thumbs.h"
#include "vault/private_file.h"
#include "vault/seal.h"

namespace morvel::agent {

namespace {

// Puts `bytes` in place of the file at `path`: written, owner-only, under the
// cache's temporary name for a thumbnail being sealed, then renamed over it,
// so a reader sees the plain file or the sealed one, never a part.
Result<void> replace_sealed(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("seal." + std::to_string(::getpid()) + "-" +
                              std::to_string(scan::next_temporary_number()) + ".part");
  // Owner-only and exclusive: never through a link, never over a file
  // another writer holds.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_with(Error(std::strerror(errno)), "writing " + temporary.string());
  auto written = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail_with(std::move(written.error()), "writing " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail_with(Error(std::strerror(err)), "placing " + path.string());
  }
  return {};
}

}  // namespace

Result<uint64_t> seal_plain_thumbnails(const std::filesystem::path& cache, const vault::Key32& key) {
  // Only the cache's own files, listed first (sealing replaces files):
  // anything else someone put in the folder stays as it is. A temporary
  // file this agent may still be writing is spared.
  for (const auto& path : scan::stale_cache_temporaries(cache)) (void)::unlink(path.c_str());
  uint64_t sealed = 0;
  for (const auto& path : scan::cache_thumbnails(cache)) {
    auto read = vault::read_whole_file(path.string());
    if (!read || !*read) continue;  // unreadable: stays plain until the next run; gone: trimmed meanwhile
    const std::vector<uint8_t>& bytes = **read;
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "MRE1", 4) == 0) continue;
    MORVEL_TRY(auto sealed_bytes, vault::seal_file(key, bytes));
    MORVEL_TRY_VOID(replace_sealed(path, sealed_bytes));
    ++sealed;
  }
  return sealed;
}

void seal_old_thumbnails(std::filesystem::path cache, vault::Key32 key) {
  auto sealed = seal_plain_thumbnails(cache, key);
  if (!sealed) {
    log_event(LogLevel::Warn, "morvel_agent", "sealing old thumbnails stopped",
              {field_error("error", sealed.error())});
  } else if (*sealed > 0) {
    log_event(LogLevel::Info, "morvel_agent", "thumbnails from before encryption are sealed",
              {field("sealed", *sealed)});
  }
}

}  // namespace morvel::agent
