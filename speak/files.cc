/*
 * Reads a file whole with POSIX calls into one string, reserving its stat size plus the caller's
 * spare room up front, and joins a folder and a file name.
 */
#include "speak/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace morvel::speak {

Result<std::string> read_whole_file(const std::string& path, std::size_t spare) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string data;
  struct stat info;
  int failure = 0;
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    // errno is taken here, before close can change it.
    failure = errno;
  } else if (S_ISDIR(info.st_mode)) {
    failure = EISDIR;
  } else {
    // The stat size is only a first guess: reading goes on in 64 KiB chunks until read returns 0,
    // so a file larger than reported is still read whole.
    data.reserve(static_cast<std::size_t>(info.st_size) + spare);
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = errno;
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  if (failure) return fail(Error(std::strerror(failure)).context("reading " + path));
  // Appending past the stat size may have grown the string without the spare room; this restores
  // at least `spare` bytes after the data.
  if (data.capacity() < data.size() + spare) data.reserve(data.size() + spare);
  return data;
}

std::string in_folder(const std::string& folder, std::string_view file) {
  if (folder.empty()) return std::string(file);
  return (std::filesystem::path(folder) / file).string();
}

}  // namespace morvel::speak
