#include "agent/serve/transport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "platform/peer.h"

namespace morvel::agent {

namespace {

using Clock = std::chrono::steady_clock;

void log_transport(LogLevel level, std::string_view message, const std::vector<LogField>& fields) {
  log_event(level, "morvel_agent::transport::unix", message, fields);
}

// Why a client stops receiving: it fell behind (the two ways a client that
// does not read shows), or its connection failed under a send.
enum class SendFailure { None, TimedOut, OverLimit, PeerGone, Failed };

// What a failed send says: the peer hung up (it leaves by itself), the send
// time-out ran out, or another failure.
SendFailure failure_of(int error) {
  if (error == EPIPE || error == ECONNRESET) return SendFailure::PeerGone;
  if (error == EAGAIN || error == EWOULDBLOCK) return SendFailure::TimedOut;
  return SendFailure::Failed;
}

// Sends every byte, going on after partial sends and interrupted calls. A send
// that times out, fails or sends nothing fails the whole write. MSG_NOSIGNAL:
// a peer that has hung up is an error here, never a signal that ends the
// process.
SendFailure send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure_of(errno);
    if (n == 0) return SendFailure::Failed;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return SendFailure::None;
}

// The sending side of one client: its socket and its queue of unsent lines,
// drained by the client's own sending thread. A line for a client with
// nothing queued or being sent goes straight into its socket without
// waiting; only what the socket cannot take at once waits for the sending
// thread, so a reply costs no hand-over to another thread while a client
// that does not read still holds up no one. The socket is closed when the
// last holder lets go.
struct ClientOut {
  explicit ClientOut(int fd) : fd(fd) {}
  ~ClientOut() { ::close(fd); }
  ClientOut(const ClientOut&) = delete;
  ClientOut& operator=(const ClientOut&) = delete;

  int fd;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;  // each with its "\n"
  std::size_t bytes = 0;
  bool closed = false;
  bool sending = false;    // the sending thread is writing a line it took
  bool finishing = false;  // no line will follow: send what is queued, then end
  bool ended = false;      // the sending thread has let go
  std::condition_variable gone;

  // Sends bytes, or queues what the socket does not take at once. Fails when
  // the queue would pass its bound or the socket failed; a closed queue
  // takes nothing, which is no new failure (the client is gone already).
  SendFailure push(std::string text, std::size_t bound) {
    {
      std::lock_guard lock(mutex);
      if (closed) return SendFailure::None;
      std::size_t sent = 0;
      if (lines.empty() && !sending) {
        // Under the lock, so the sending thread cannot start a line of its
        // own meanwhile and the order of lines holds.
        while (sent < text.size()) {
          ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n < 0) return failure_of(errno);
          if (n == 0) return SendFailure::Failed;
          sent += static_cast<std::size_t>(n);
        }
        if (sent == text.size()) return SendFailure::None;
        text.erase(0, sent);
      }
      if (bytes + text.size() > bound) return SendFailure::OverLimit;
      bytes += text.size();
      lines.push_back(std::move(text));
    }
    ready.notify_one();
    return SendFailure::None;
  }
  void close_queue() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      lines.clear();
      bytes = 0;
    }
    ready.notify_all();
  }
  // Asks the sending thread to end once the queue is empty.
  void finish() {
    {
      std::lock_guard lock(mutex);
      finishing = true;
    }
    ready.notify_all();
  }
  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    gone.notify_all();
  }
  void wait_ended() {
    std::unique_lock lock(mutex);
    gone.wait(lock, [&] { return ended; });
  }
  // False when the sending thread is still at it by `deadline`.
  bool wait_ended_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return gone.wait_until(lock, deadline, [&] { return ended; });
  }
  // The next line to send, taken by the sending thread, which then counts
  // as sending until it takes the next or ends; nothing once closed, or once
  // finishing with nothing left.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex);
    sending = false;
    ready.wait(lock, [&] { return closed || finishing || !lines.empty(); });
    if (closed || lines.empty()) return std::nullopt;
    std::string text = std::move(lines.front());
    lines.pop_front();
    bytes -= text.size();
    sending = true;
    return text;
  }
};

struct GreetingLine {
  std::string event;  // the event name, for replacing "logNames"
  std::string line;
};

// The event name of an encoded event line, when the line is one.
std::optional<std::string_view> event_name(std::string_view line) {
  constexpr std::string_view prefix = R"({"event":")";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == '"') return line.substr(0, i);
  }
  return std::nullopt;
}

}  // namespace

struct TransportState {
  SocketOptions options;
  RequestSender requests;  // kept by the accept thread for the process's life

  std::mutex clients_lock;  // "clients"
  std::map<uint64_t, std::shared_ptr<ClientOut>> clients;

  std::mutex greeting_lock;  // "greeting"
  std::vector<GreetingLine> greeting;

  std::mutex alone_lock;  // "alone"
  std::optional<Clock::time_point> alone;

  std::mutex roles_lock;  // "roles"
  std::map<uint64_t, std::string> roles;

  // Lines leave in the order they were handed over: the writer takes them
  // from the output channel only under this lock, and the request loop,
  // delivering a reply itself, first delivers what is still on the channel.
  // Taken before "greeting" or "clients", never inside them.
  std::mutex order_lock;
  proto::OutputReceiver output;
  bool output_closed = false;  // under order_lock: the writer has seen the end

  std::atomic<uint64_t> next_client{0};
  std::atomic<bool> ever{false};
  std::atomic<bool> stopping{false};
  int listener = -1;

  // Takes a client out of "clients" and stops its sending thread; its socket
  // closes once that thread has let go of it.
  void remove_client_locked(uint64_t number) {
    auto it = clients.find(number);
    if (it == clients.end()) return;
    it->second->close_queue();
    clients.erase(it);
  }
  // A client that no longer receives is hung up on at once: it sees end of
  // file and may connect again, rather than waiting for replies that will
  // never come. Nothing it sends from now on is served, since no reply could
  // reach it; what it sent before is, as for a client that hangs up. Its
  // reader, finding the connection shut, does the rest of its leaving. A
  // client that hung up itself only stops receiving: its reader sees the end
  // of what it sent, all of which is served.
  void drop_client_locked(uint64_t number, SendFailure why) {
    auto it = clients.find(number);
    if (it == clients.end()) return;
    if (why != SendFailure::PeerGone) {
      ::shutdown(it->second->fd, SHUT_RDWR);
      requests.refuse_from(number);
      log_transport(LogLevel::Warn, "a client was dropped",
                    {{"client", std::to_string(number)}, {"reason", drop_reason(why)}});
    }
    remove_client_locked(number);
  }
  void drop_client(uint64_t number, SendFailure why) {
    std::lock_guard lock(clients_lock);
    drop_client_locked(number, why);
  }
  std::string drop_reason(SendFailure why) const {
    switch (why) {
      case SendFailure::TimedOut:
        return "it took no line for " + std::to_string(options.send_timeout.count()) + " ms";
      case SendFailure::OverLimit:
        return "more than " + std::to_string(options.client_queue_bytes) + " bytes of output waited for it";
      default: return "sending to it failed";
    }
  }
  // Queues a line for one client; a client that cannot take more is dropped.
  void deliver_locked(uint64_t number, std::string text) {
    auto it = clients.find(number);
    if (it == clients.end()) return;
    if (auto failed = it->second->push(std::move(text), options.client_queue_bytes); failed != SendFailure::None)
      drop_client_locked(number, failed);
  }
  void client_gone_if_last() {
    bool none_left;
    {
      std::lock_guard lock(clients_lock);
      none_left = clients.empty();
    }
    if (!none_left) return;
    if (options.last_client_left) options.last_client_left();
    // Looked at again, and recorded, under "clients" (then "alone", the
    // order the accept thread takes them in): a client admitted since the
    // look above must not be taken for gone.
    std::lock_guard clients_guard(clients_lock);
    if (!clients.empty()) return;
    auto now = Clock::now();
    std::lock_guard alone_guard(alone_lock);
    alone = now;
  }
};

namespace {

// The client's sending thread: writes its queued lines in order. A write that
// fails or times out drops the client.
void send_client(std::shared_ptr<TransportState> state, uint64_t number,
                 std::shared_ptr<ClientOut> out) {
  while (auto text = out->pop()) {
    if (auto failed = send_all(out->fd, *text); failed != SendFailure::None) {
      state->drop_client(number, failed);
      break;
    }
  }
  out->mark_ended();
}

void read_client(std::shared_ptr<TransportState> state, RequestSender requests, uint64_t number,
                 int fd) {
  set_thread_name("client " + std::to_string(number));
  proto::LineFramer framer;
  std::vector<std::string> lines;
  char buffer[8192];
  bool loop_gone = false;
  while (framer.open() && !loop_gone) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      framer.finish(lines);
    } else {
      framer.push({buffer, static_cast<size_t>(n)}, lines);
    }
    for (auto& line : lines) {
      // Read once, here; the reply goes back beside it to this client. A key
      // given twice keeps its last value, as it always has on the socket.
      proto::RequestRead read = proto::read_request(line, proto::RepeatedKeys::LastWins);
      if (read.declared_role) {
        std::lock_guard lock(state->roles_lock);
        state->roles[number] = std::move(*read.declared_role);
      }
      if (!requests.send(RequestItem::request(proto::Route{number}, std::move(read), line.size()))) {
        loop_gone = true;
        break;
      }
    }
    lines.clear();
  }
  ::close(fd);
  if (loop_gone) return;
  // Out of "clients" first: a drop, which refuses the client, can then no
  // longer come after it was forgotten and leave it refused for good.
  {
    std::lock_guard lock(state->clients_lock);
    state->remove_client_locked(number);
  }
  requests.forget_client(number);
  {
    std::lock_guard lock(state->roles_lock);
    state->roles.erase(number);
  }
  log_transport(LogLevel::Info, "a client went", {{"client", std::to_string(number)}});
  state->client_gone_if_last();
}

template <typename F>
bool spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Registers one connection that passed the user check. `fd` becomes the
// client's sending end, a duplicate its receiving end.
void admit_client(const std::shared_ptr<TransportState>& state, int fd) {
  uint64_t number = state->next_client.fetch_add(1) + 1;
  int in_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (in_fd < 0) {
    ::close(fd);
    return;
  }
  timeval timeout{};
  auto ms = state->options.send_timeout.count();
  timeout.tv_sec = static_cast<time_t>(ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  auto out = std::make_shared<ClientOut>(fd);
  {
    // Holding "greeting" and "clients" together: the new client gets the
    // whole greeting before any other line. The greeting is sent without
    // waiting; what the socket cannot take at once goes first into the
    // client's queue, so a client that does not read cannot hold up this loop.
    std::lock_guard greeting_guard(state->greeting_lock);
    std::lock_guard clients_guard(state->clients_lock);
    std::string text;
    for (const auto& g : state->greeting) {
      text += g.line;
      text += '\n';
    }
    if (out->push(std::move(text), SIZE_MAX) != SendFailure::None) {
      ::close(in_fd);
      return;  // `out` closes the sending end
    }
    if (!spawn_detached([state, number, out] { send_client(state, number, out); })) {
      out->close_queue();
      ::close(in_fd);
      return;
    }
    if (auto old = state->clients.find(number); old != state->clients.end()) old->second->close_queue();
    state->clients[number] = out;
    {
      std::lock_guard alone_guard(state->alone_lock);
      state->alone.reset();
      state->ever = true;
    }
  }
  log_transport(LogLevel::Info, "a client connected", {{"client", std::to_string(number)}});

  RequestSender requests = state->requests;
  if (!spawn_detached([state, requests, number, in_fd] { read_client(state, requests, number, in_fd); })) {
    // Never read, this client could not leave by hanging up; it would keep
    // the agent alive for ever. Let it go now.
    ::close(in_fd);
    {
      std::lock_guard lock(state->clients_lock);
      state->remove_client_locked(number);
    }
    state->client_gone_if_last();
  }
}

void accept_clients(std::shared_ptr<TransportState> state) {
  set_thread_name("accept");
  for (;;) {
    int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (state->stopping) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (errno == EINTR) continue;
      log_transport(LogLevel::Warn, "a client could not connect", {{"error", std::strerror(errno)}});
      // A failure that persists (no descriptors left) must not turn this loop
      // into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    bool allowed = state->options.peer_check ? state->options.peer_check(fd)
                                             : platform::peer_is_same_user(fd);
    if (!allowed) {
      log_transport(LogLevel::Warn, "refused a client running as another account", {});
      ::close(fd);
      continue;
    }
    admit_client(state, fd);
  }
  ::close(state->listener);
}

void watch_idle(std::shared_ptr<TransportState> state, RequestSender requests) {
  set_thread_name("linger");
  for (;;) {
    std::this_thread::sleep_for(state->options.idle_tick);
    if (state->stopping) return;
    // "alone" and "ever" are read in one look: a client admitted between two
    // reads would make the time since start count as time since it left.
    std::optional<Clock::time_point> since;
    bool ever = false;
    {
      std::lock_guard lock(state->alone_lock);
      since = state->alone;
      ever = state->ever;
    }
    if (state->options.idle_looked) state->options.idle_looked();
    if (!since) continue;
    auto passed = Clock::now() - *since;
    if ((ever && passed >= state->options.idle_after_last) ||
        (!ever && passed >= state->options.idle_never)) {
      log_transport(LogLevel::Info, "no client left, stopping", {{"ever", ever ? "true" : "false"}});
      requests.send(RequestItem::end_marker());
      return;
    }
  }
}

// Routes one output line: a reply to the client that asked, if it is still
// there, and to no other; anything else to every client, keeping the
// greeting's "vault" and latest "logNames" lines for clients yet to come.
// The caller holds "order".
void deliver(TransportState& state, proto::OutgoingLine next) {
  std::string& line = next.text;
  if (next.reply_to) {
    line += '\n';
    std::lock_guard lock(state.clients_lock);
    state.deliver_locked(next.reply_to->client, std::move(line));
    return;
  }

  if (auto name = event_name(line)) {
    std::lock_guard lock(state.greeting_lock);
    if (*name == "vault") {
      state.greeting.push_back({std::string(*name), line});
    } else if (*name == "logNames") {
      std::erase_if(state.greeting, [](const GreetingLine& g) { return g.event == "logNames"; });
      state.greeting.push_back({std::string(*name), line});
    }
  }

  std::string text = line + '\n';
  std::lock_guard lock(state.clients_lock);
  std::vector<uint64_t> numbers;
  numbers.reserve(state.clients.size());
  for (const auto& [number, out] : state.clients) numbers.push_back(number);
  for (uint64_t number : numbers) state.deliver_locked(number, text);
}

// A reply delivered on the request loop's own thread, behind whatever other
// producers put on the output channel before it.
bool deliver_reply(TransportState& state, proto::OutgoingLine reply) {
  std::lock_guard order(state.order_lock);
  if (state.output_closed) return false;
  while (auto queued = state.output.try_recv()) deliver(state, std::move(*queued));
  deliver(state, std::move(reply));
  return true;
}

void write_messages(std::shared_ptr<TransportState> state) {
  set_thread_name("writer");
  while (state->output.wait()) {
    std::lock_guard order(state->order_lock);
    while (auto next = state->output.try_recv()) deliver(*state, std::move(*next));
  }
  {
    std::lock_guard order(state->order_lock);
    state->output_closed = true;
  }

  // The output has closed; what is still queued for a client (the last
  // replies, "quitting") is sent before the writer ends, since the agent
  // exits once it has. All clients share one short limit for it: a client
  // that reads slowly enough to beat each send's time-out must not keep the
  // agent, and the lock on its library, for as long as it likes. Whoever has
  // not taken its lines by then is dropped. Waited for outside "clients": a
  // failing send takes that lock to drop its client.
  std::vector<std::shared_ptr<ClientOut>> outs;
  {
    std::lock_guard lock(state->clients_lock);
    for (const auto& [number, out] : state->clients) outs.push_back(out);
  }
  for (const auto& out : outs) out->finish();
  const auto deadline = Clock::now() + state->options.shutdown_grace;
  for (const auto& out : outs) {
    if (out->wait_ended_until(deadline)) continue;
    out->close_queue();
    ::shutdown(out->fd, SHUT_RDWR);  // a send under way fails at once
    out->wait_ended();
  }
}

}  // namespace

void SocketTransport::stop() {
  if (!state) return;
  state->stopping = true;
  ::shutdown(state->listener, SHUT_RDWR);
  std::lock_guard lock(state->clients_lock);
  for (auto& [number, out] : state->clients) {
    ::shutdown(out->fd, SHUT_RDWR);
    out->close_queue();
  }
  state->clients.clear();
}

Result<SocketTransport> start_socket_transport(int listener, std::string hello_line,
                                               proto::OutputReceiver output, SocketOptions options) {
  // Belt and braces with MSG_NOSIGNAL: no write to a vanished peer may end
  // the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto [requests_tx, requests_rx] = make_request_channel();
  auto state = std::make_shared<TransportState>();
  state->options = std::move(options);
  state->requests = requests_tx;
  state->listener = listener;
  std::string hello_name(event_name(hello_line).value_or(""));
  state->greeting.push_back({std::move(hello_name), std::move(hello_line)});
  state->alone = Clock::now();

  if (!spawn_detached([state] { accept_clients(state); })) {
    ::close(listener);
    return fail("failed to spawn thread \"accept\"");
  }
  if (!spawn_detached([state, tx = requests_tx] { watch_idle(state, tx); })) {
    // The accept thread closes the listener as it leaves.
    state->stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    return fail("failed to spawn thread \"linger\"");
  }

  state->output = std::move(output);
  SocketTransport transport;
  try {
    transport.writer = std::thread([state] { write_messages(state); });
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  transport.reply_now = [state](proto::OutgoingLine reply) { return deliver_reply(*state, std::move(reply)); };
  transport.requests = std::move(requests_rx);
  transport.listener = listener;
  transport.state = state;
  transport.has_client_with_role = [weak = std::weak_ptr<TransportState>(state)](std::string_view role) {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->roles_lock);
    for (const auto& [number, r] : s->roles) {
      if (r == role) return true;
    }
    return false;
  };
  return transport;
}

}  // namespace morvel::agent
