#include "scan/photo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvel::scan {

Result<OpenedPhoto> open_photo_file(const std::filesystem::path& path) {
  // Every photo the index lists has an absolute path; a row the walk has set
  // aside for a moment carries a name of its own that must not be opened
  // against the agent's working folder.
  if (!path.is_absolute()) return fail("it is not an absolute path");
  // O_NONBLOCK lets the open of a FIFO return at once; reads of a regular
  // file never wait either way.
  OpenedPhoto photo{OwnedFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), 0};
  if (!photo.fd) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(photo.fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  photo.size = static_cast<uint64_t>(st.st_size);
  return photo;
}

Result<size_t> read_from_start(int fd, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<size_t> read_whole_photo(int fd, std::span<uint8_t> out) {
  MORVEL_TRY(size_t got, read_from_start(fd, out));
  if (got < out.size()) return got;
  uint8_t beyond = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &beyond, 1, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n > 0) return fail(std::string(kGrewWhileRead));
    return got;
  }
}

}  // namespace morvel::scan
