/*
 * Test-side plumbing for the shell's line protocol over unix stream sockets. ScriptedAgent listens
 * at a path and wraps each accepted socket in an AgentConnection, and connect_client wraps an
 * outgoing socket the same way. AgentConnection owns its descriptor and keeps any bytes past the
 * last newline in buffer_ between calls. Each read method turns its limit into one deadline up
 * front and ends up in read_line, which waits with poll, so reading several lines shares a single
 * time budget.
 */
#include "shell/testing/scripted_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace morvel::shell::testing {
namespace {

// Waits for the descriptor to be readable until `until`.
bool readable(int fd, std::chrono::steady_clock::time_point until) {
  // What is left is recomputed on each pass, so when poll returns a negative result it retries
  // only for the remaining time.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
  }
}

}  // namespace

AgentConnection::~AgentConnection() { close(); }

void AgentConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> AgentConnection::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One recv may bring several lines or part of one. A buffered line is returned before any new
    // wait, and the rest stays for the next call: with "a\nb" buffered, this gives "a" and keeps
    // "b".
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // This is reached only when no whole line is buffered, so a partial line left when the peer
    // closes is never returned.
    if (fd_ < 0 || !readable(fd_, until)) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> AgentConnection::read_lines(std::size_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> lines;
  while (lines.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The clamp keeps the limit at zero once the deadline has passed. read_line still hands out
    // lines that are already buffered then; it just no longer waits.
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<std::string> AgentConnection::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    // Lines without the needle are consumed and dropped.
    if (line->find(needle) != std::string::npos) return line;
  }
}

void AgentConnection::send(const std::string& line) {
  std::string bytes = line + "\n";
  std::string_view rest = bytes;
  while (fd_ >= 0 && !rest.empty()) {
    // With MSG_NOSIGNAL, a write to a closed peer fails with an error instead of raising SIGPIPE,
    // which would end the test program.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

ScriptedAgent::ScriptedAgent(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most the size minus one bytes are copied, so sun_path always
  // ends in a zero; a longer path is cut short.
  std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof(addr.sun_path) - 1));
  ::unlink(path_.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ScriptedAgent::~ScriptedAgent() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::unique_ptr<AgentConnection> ScriptedAgent::accept(std::chrono::milliseconds limit) {
  if (fd_ < 0 || !readable(fd_, std::chrono::steady_clock::now() + limit)) return nullptr;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return std::make_unique<AgentConnection>(c);
}

std::unique_ptr<AgentConnection> connect_client(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<AgentConnection>(fd);
}

std::vector<std::string> startup_requests() {
  return {
      R"({"id":1,"method":"client","params":{"role":"shell"}})",
      R"({"id":2,"method":"status","params":{}})",
      R"({"id":3,"method":"voiceSettings","params":{}})",
      R"({"id":4,"method":"sound","params":{}})",
      R"({"id":5,"method":"account","params":{}})",
      R"({"id":6,"method":"syncStatus","params":{}})",
      R"({"id":7,"method":"shortcuts","params":{}})",
  };
}

}  // namespace morvel::shell::testing
