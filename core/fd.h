// A file descriptor with one owner, closed when the owner lets it go: the
// pipe ends a child hands out travel between threads as these, so each end
// is closed exactly once, by whoever holds it last.
//
//   OwnedFd in = child.take_stdin();
//   if (!in) ... there is no such pipe ...
//   ::write(in.get(), "stop\n", 5);
//   in.reset();   // the child reads end of input
#pragma once

#include <unistd.h>

#include <utility>

namespace morvel {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace morvel
