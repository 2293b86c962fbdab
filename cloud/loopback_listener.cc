#include "cloud/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace morvel::cloud {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Progress = LoopbackConnection::Progress;

constexpr milliseconds kTick{100};
// Connections held open at once: enough for a browser's speculative ones
// beside the callback, and few enough that a local flood cannot use up the
// agent's file descriptors.
constexpr size_t kMostOpen = 64;
// Connections taken per wake, so that those already taken are read before a
// flood of new ones pushes them out.
constexpr size_t kAcceptBurst = 16;

std::string system_text(int error) { return std::strerror(error); }

// Milliseconds from `now` to `until` for poll, rounded up, never below 0.
int poll_wait(Clock::time_point now, Clock::time_point until) {
  return static_cast<int>(std::max<int64_t>(std::chrono::ceil<milliseconds>(until - now).count(), 0));
}

// Failures of accept that only mean no connection is ready now.
bool nothing_waiting(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("no loopback port: " + system_text(errno));
  LoopbackListener listener(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    return fail("no loopback port: " + system_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(system_text(errno));
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, AccountError> LoopbackListener::wait_for_code(std::string_view state,
                                                                         const std::atomic<bool>& cancelled,
                                                                         Clock::time_point deadline,
                                                                         ConnectionLimits limits) {
  std::vector<std::unique_ptr<LoopbackConnection>> open;  // oldest first; closed as they go
  std::vector<pollfd> polled;
  for (;;) {
    if (cancelled.load()) return std::unexpected(AccountError{AccountError::Cancelled{}});
    Clock::time_point now = Clock::now();
    if (now >= deadline) return std::unexpected(AccountError{AccountError::TimedOut{}});

    // One wait for the listener and every open connection: whichever is
    // ready first is served, and no connection waits on another.
    Clock::time_point wake = std::min(deadline, now + kTick);
    polled.assign(1, pollfd{fd_, POLLIN, 0});
    for (const auto& connection : open) {
      polled.push_back({connection->fd(), POLLIN, 0});
      wake = std::min(wake, connection->end());
    }
    ::poll(polled.data(), polled.size(), poll_wait(now, wake));
    now = Clock::now();

    // From the newest down, so that removing one leaves the places of those
    // still to be looked at.
    for (size_t i = open.size(); i-- > 0;) {
      LoopbackConnection& connection = *open[i];
      Progress progress = polled[i + 1].revents != 0 ? connection.read_available(limits) : Progress::More;
      if (progress == Progress::More && now >= connection.end()) progress = connection.time_out();
      if (progress == Progress::More) continue;
      Handled handled = progress == Progress::HeadRead ? connection.answer(state) : Handled{};
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      if (handled.kind == Handled::Kind::Code) return std::move(handled.value);
      if (handled.kind == Handled::Kind::IssuerError) {
        return std::unexpected(AccountError{AccountError::IssuerRefused{std::move(handled.value)}});
      }
    }

    if (!(polled[0].revents & POLLIN)) continue;
    for (size_t taken = 0; taken < kAcceptBurst; ++taken) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (nothing_waiting(errno)) break;
        return std::unexpected(AccountError::message("the loopback listener failed: " + system_text(errno)));
      }
      if (open.size() >= kMostOpen) open.erase(open.begin());
      open.push_back(std::make_unique<LoopbackConnection>(fd, now + limits.whole));
    }
  }
}

}  // namespace morvel::cloud
