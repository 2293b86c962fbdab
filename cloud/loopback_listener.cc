#include "cloud/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "cloud/keys.h"
#include "cloud/loopback_query.h"
#include "core/utf8.h"

namespace morvel::cloud {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{100};
constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;font-family:system-ui,sans-serif}"
    "body{display:grid;place-items:center;min-height:100vh;margin:0}";
constexpr std::string_view kNotFinished = "Sign-in did not finish";
constexpr std::string_view kWrongPage = "This page was not the one Morvel opened. Go back to Morvel and sign in again.";
constexpr std::string_view kTryAgain = "Go back to Morvel and try again.";

std::string system_text(int error) { return std::strerror(error); }

// What reading one connection's request head came to.
struct Head {
  enum class Kind { Read, Dropped, Cancelled, TimedOut };
  Kind kind = Kind::Dropped;
  std::string request_line;
};

// The wait for the next event of a connection: at most one tick, and never
// past either deadline.
int poll_timeout(Clock::time_point now, Clock::time_point connection_end, Clock::time_point deadline) {
  auto left = std::min({connection_end - now, deadline - now, Clock::duration(kTick)});
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::max<int64_t>(ms, 0));
}

bool blank(std::string_view line) { return trim_unicode_space(line).empty(); }

// Reads the request line and drops the header lines after it, until a blank
// line, the end of the stream, a read failure or the connection's time.
Head read_head(int fd, const std::atomic<bool>& cancelled, Clock::time_point deadline, const ConnectionLimits& limits) {
  const Clock::time_point connection_end = Clock::now() + limits.whole;
  std::string buffer;
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe(text); }
  } wipe_buffer{buffer};  // it holds the code
  size_t line_end = std::string::npos;  // just past the request line's line feed
  size_t scan = 0;                      // where the next header line starts
  // Nothing more comes: the head is what was read of it. A request line
  // cut short counts only when the stream ended after it, not when reading
  // failed or the connection's time ran out.
  auto ended = [&](bool at_end_of_stream) -> Head {
    if (line_end != std::string::npos) return {Head::Kind::Read, buffer.substr(0, line_end)};
    if (at_end_of_stream && !buffer.empty()) return {Head::Kind::Read, buffer};
    return {};
  };
  for (;;) {
    if (line_end == std::string::npos) {
      if (size_t nl = buffer.find('\n'); nl != std::string::npos) scan = line_end = nl + 1;
    }
    if (line_end != std::string::npos) {
      for (size_t nl; (nl = buffer.find('\n', scan)) != std::string::npos; scan = nl + 1) {
        if (blank(std::string_view(buffer).substr(scan, nl + 1 - scan))) return ended(false);
      }
    }
    // A head that does not end within the limit is cut off unanswered.
    if (buffer.size() >= limits.head_bytes) return {};
    if (cancelled.load()) return {Head::Kind::Cancelled, {}};
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return {Head::Kind::TimedOut, {}};
    if (now >= connection_end) return ended(false);

    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, poll_timeout(now, connection_end, deadline));
    if (ready < 0 && errno != EINTR) return ended(false);
    if (ready <= 0) continue;
    char chunk[4096];
    size_t room = std::min(sizeof chunk, limits.head_bytes - buffer.size());
    ssize_t n = ::recv(fd, chunk, room, 0);
    if (n == 0) return ended(true);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return ended(false);
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Sends what is left and lets the peer read it before the connection goes.
void close_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Unread bytes at close would reset the connection and could cost the
  // browser the page; take what has arrived.
  char sink[1024];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What one connection came to.
struct Handled {
  enum class Kind { KeepWaiting, Code, IssuerError, Cancelled, TimedOut };
  Kind kind = Kind::KeepWaiting;
  std::string value;
};

Handled answer_request(int fd, std::string_view request_line, std::string_view state) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  // The method is not looked at: a POST to the callback counts like a GET.
  auto method_end = std::find_if(request_line.begin(), request_line.end(), is_space);
  auto target_begin = std::find_if_not(method_end, request_line.end(), is_space);
  auto target_end = std::find_if(target_begin, request_line.end(), is_space);
  std::string_view target(target_begin, target_end);
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  if (path != "/callback") {
    write_answer_page(fd, 404, "Not found", "");
    return {};
  }
  QueryPairs pairs = parse_callback_query(query);
  auto given = query_value(pairs, "state");
  if (!given || !same_text(*given, state)) {
    write_answer_page(fd, 400, kNotFinished, kWrongPage);
    return {};
  }
  if (auto error = query_value(pairs, "error")) {
    write_answer_page(fd, 400, kNotFinished, kTryAgain);
    return {Handled::Kind::IssuerError, std::move(*error)};
  }
  if (auto code = query_value(pairs, "code"); code && !code->empty()) {
    write_answer_page(fd, 200, "You're signed in to Morvel", "You can close this tab and go back to Morvel.");
    return {Handled::Kind::Code, std::move(*code)};
  }
  write_answer_page(fd, 400, kNotFinished, kTryAgain);
  return {};
}

Handled handle_connection(int fd, std::string_view state, const std::atomic<bool>& cancelled,
                          Clock::time_point deadline, const ConnectionLimits& limits) {
  Head head = read_head(fd, cancelled, deadline, limits);
  Handled handled;
  if (head.kind == Head::Kind::Cancelled) {
    handled.kind = Handled::Kind::Cancelled;
  } else if (head.kind == Head::Kind::TimedOut) {
    handled.kind = Handled::Kind::TimedOut;
  } else if (head.kind == Head::Kind::Read && is_valid_utf8(head.request_line)) {
    // The page must reach the browser whole: a blocking write, bounded.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval send_limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    handled = answer_request(fd, head.request_line, state);
  }
  wipe(head.request_line);
  close_connection(fd);
  return handled;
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

std::string answer_page(int status, std::string_view heading, std::string_view paragraph) {
  std::string page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  page.append(heading).append("</title><style>").append(kStyle).append("</style></head><body><main><h1>");
  page.append(heading).append("</h1><p>").append(paragraph).append("</p></main></body></html>");
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "content-type: text/html; charset=utf-8\r\n";
  out += "content-length: " + std::to_string(page.size()) + "\r\n";
  out += "cache-control: no-store\r\n";
  out += "connection: close\r\n\r\n";
  return out + page;
}

void write_answer_page(int fd, int status, std::string_view heading, std::string_view paragraph) {
  const std::string bytes = answer_page(status, heading, paragraph);
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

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
  for (;;) {
    if (cancelled.load()) return std::unexpected(AccountError{AccountError::Cancelled{}});
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::unexpected(AccountError{AccountError::TimedOut{}});
    // Waiting in poll rather than sleeping takes a browser the moment it
    // comes, and still looks at the flag and the deadline every tick.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, poll_timeout(now, deadline, deadline));
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (nothing_waiting(errno)) continue;
      return std::unexpected(AccountError::message("the loopback listener failed: " + system_text(errno)));
    }
    Handled handled = handle_connection(connection, state, cancelled, deadline, limits);
    switch (handled.kind) {
      case Handled::Kind::KeepWaiting:
        break;
      case Handled::Kind::Code:
        return std::move(handled.value);
      case Handled::Kind::IssuerError:
        return std::unexpected(AccountError{AccountError::IssuerRefused{std::move(handled.value)}});
      case Handled::Kind::Cancelled:
        return std::unexpected(AccountError{AccountError::Cancelled{}});
      case Handled::Kind::TimedOut:
        return std::unexpected(AccountError{AccountError::TimedOut{}});
    }
  }
}

}  // namespace morvel::cloud
