#include "shell/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "core/own_files.h"
#include "core/thread_name.h"
#include "platform/peer.h"
#include "proto/message.h"

namespace morvel::shell {
namespace {

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes the whole line; an interrupted send is repeated. MSG_NOSIGNAL keeps
// a closed peer from raising SIGPIPE: the write fails with an error instead.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whatever listens at the socket hears every request, search texts
// included: it must be this account's agent, not a program of another
// account that took the socket's name. The reason when it is not.
std::optional<std::string> not_this_accounts(int fd) {
  Result<uid_t> uid = platform::peer_uid(fd);
  if (!uid) return uid.error().text() + ", so nothing was sent";
  if (*uid == ::geteuid()) return std::nullopt;
  return "what listens there runs as another account (" + account_named(*uid) + "), so nothing was sent to it";
}

// The id of a reply: an integer that fits a signed 64-bit number. Ids the
// shell never sends (zero and below) find no handler.
std::optional<uint64_t> reply_id(const Json& id) {
  if (id.is_number_unsigned()) {
    uint64_t v = id.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return v;
  }
  if (id.is_number_integer()) {
    int64_t v = id.get<int64_t>();
    if (v <= 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

// One complete line: an event is posted as it is; a reply is posted with the
// handler that waited for it.
void dispatch_line(const std::string& line, AgentLink& link, const ReaderSinks& sinks) {
  auto parsed = proto::parse_json_line(line);
  if (!parsed || !parsed->is_object() || parsed->empty()) return;
  Json& message = *parsed;

  if (auto event = message.find("event"); event != message.end() && event->is_string()) {
    std::string name = event->get<std::string>();
    Json data = message.contains("data") ? std::move(message["data"]) : Json(nullptr);
    sinks.post([on_event = sinks.on_event, name = std::move(name), data = std::move(data)]() mutable {
      on_event(std::move(name), std::move(data));
    });
    return;
  }

  auto id_field = message.find("id");
  if (id_field == message.end()) return;
  auto id = reply_id(*id_field);
  if (!id) return;
  auto handler = link.take_handler(*id);
  if (!handler) return;
  ReplyOutcome outcome;
  if (auto error = message.find("error"); error != message.end() && error->is_string()) {
    outcome.error = error->get<std::string>();
  } else if (auto result = message.find("result"); result != message.end()) {
    outcome.result = std::move(*result);
  }
  sinks.post([handler = std::move(*handler), outcome = std::move(outcome)]() mutable {
    handler(std::move(outcome));
  });
}

}  // namespace

AgentLink::~AgentLink() {
  if (fd_ >= 0) ::close(fd_);
}

void AgentLink::send(std::string_view method, Json params, ReplyHandler handler) {
  const uint64_t id = next_id_.fetch_add(1) + 1;
  {
    std::lock_guard lock(waiting_lock_);
    waiting_.insert_or_assign(id, std::move(handler));
  }
  Json request = {{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  std::string line = proto::json_text(request);
  line += '\n';
  bool written;
  {
    std::lock_guard lock(stream_lock_);
    written = write_all(fd_, line);
  }
  if (!written) {
    std::lock_guard lock(waiting_lock_);
    waiting_.erase(id);
  }
}

std::optional<ReplyHandler> AgentLink::take_handler(uint64_t id) {
  std::lock_guard lock(waiting_lock_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  ReplyHandler handler = std::move(it->second);
  waiting_.erase(it);
  return handler;
}

std::size_t AgentLink::waiting_count() {
  std::lock_guard lock(waiting_lock_);
  return waiting_.size();
}

ReplyHandler ignore_reply() {
  return [](ReplyOutcome) {};
}

void read_agent_lines(int fd, std::shared_ptr<AgentLink> link, ReaderSinks sinks) {
  proto::LineFramer framer;
  std::vector<char> buffer(8192);
  std::vector<std::string> lines;
  while (framer.open()) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) framer.finish(lines);
      for (const auto& line : lines) dispatch_line(line, *link, sinks);
      break;
    }
    lines.clear();
    framer.push(std::string_view(buffer.data(), static_cast<size_t>(n)), lines);
    for (const auto& line : lines) dispatch_line(line, *link, sinks);
    lines.clear();
  }
  ::close(fd);
  sinks.post([on_end = sinks.on_end] { on_end(); });
}

Result<void> start_agent_reader(int fd, std::shared_ptr<AgentLink> link, ReaderSinks sinks) {
  try {
    std::thread([fd, link = std::move(link), sinks = std::move(sinks)]() mutable {
      set_thread_name("agent");
      read_agent_lines(fd, std::move(link), std::move(sinks));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  return {};
}

Result<int> connect_to_agent(std::string_view path) {
  auto failed = [&](std::string reason) {
    return fail_with(Error(std::move(reason)), "connecting to the agent at " + std::string(path));
  };
  sockaddr_un addr{};
  if (path.find('\0') != std::string_view::npos) return failed("paths must not contain interior null bytes");
  // The agent's own limit for its socket path, whatever room this system's
  // address has.
  constexpr std::size_t kMaxPath = 103;
  static_assert(kMaxPath < sizeof(addr.sun_path));
  if (path.size() > kMaxPath) return failed("path must be shorter than SUN_LEN");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(system_message(errno));
  // One attempt: the shell never reconnects, and a unix socket's connect
  // completes or fails at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return failed(system_message(err));
  }
  if (auto why = not_this_accounts(fd)) {
    ::close(fd);
    return failed(std::move(*why));
  }
  return fd;
}

Result<int> duplicate_for_reader(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(system_message(errno));
  return copy;
}

}  // namespace morvel::shell
