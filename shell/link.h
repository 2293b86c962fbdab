// The shell's one connection to the agent: requests go out through the
// `AgentLink` from the main thread; the "agent" reader thread takes replies
// and events off the socket and hands them to the main thread in the order
// they arrived.
//
//   MORVEL_TRY(int fd, connect_to_agent(path));
//   auto link = std::make_shared<AgentLink>(fd);
//   MORVEL_TRY_VOID(start_agent_reader(link, reader_fd, sinks));
//   send_agent_request(*link, "status", Json::object(), on_status);
//
// The shell never retries, times out or reconnects: when the socket closes,
// the reader posts `on_end` and the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace morvel::shell {

using Json = nlohmann::json;

// Work handed to the main thread. Runs once, on the main thread.
using MainTask = std::move_only_function<void()>;
// The port onto the main thread: queues a task behind every task posted
// before it. Callable from any thread.
using PostToMain = std::function<void(MainTask)>;

// What a request came back with: the reply's "error" text when it had one,
// else its "result" (null when absent).
struct ReplyOutcome {
  std::optional<std::string> error;
  Json result;

  bool ok() const { return !error; }
};

// Called once, on the main thread, with the outcome of its request; dropped
// uncalled when the request could not be written.
using ReplyHandler = std::move_only_function<void(ReplyOutcome)>;

// The request side of the connection. Thread-safe; the main thread is the
// usual sender.
class AgentLink {
 public:
  // Takes ownership of the connected socket.
  explicit AgentLink(int fd) : fd_(fd) {}
  ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // Stores the handler under a fresh id (1 for the first request of the
  // process), writes {"id":N,"method":M,"params":P} and a newline as one
  // line, and forgets the handler when the write fails. Nothing is reported
  // on failure: the agent is gone and the reader is about to end the shell.
  void send(std::string_view method, Json params, ReplyHandler handler);

  // Removes and returns the handler waiting under `id`, if any.
  std::optional<ReplyHandler> take_handler(uint64_t id);

  // How many requests wait for their reply (tests).
  std::size_t waiting_count();

 private:
  std::mutex stream_lock_;  // "stream": one whole line at a time
  int fd_;
  std::atomic<uint64_t> next_id_{0};
  std::mutex waiting_lock_;  // "waiting"; never held together with "stream"
  std::unordered_map<uint64_t, ReplyHandler> waiting_;
};

// The request of the protocol, with the shell's name for it.
inline void send_agent_request(AgentLink& link, std::string_view method, Json params, ReplyHandler handler) {
  link.send(method, std::move(params), std::move(handler));
}

// A handler that ignores the outcome.
ReplyHandler ignore_reply();

// Where the reader delivers what it read. `post` queues on the main thread;
// `on_event` and `on_end` run there, from the posted tasks.
struct ReaderSinks {
  PostToMain post;
  std::function<void(std::string name, Json data)> on_event;
  std::function<void()> on_end;
};

// Body of the "agent" thread: reads the socket until it ends, posts each
// event and each reply's handler with its outcome in reading order, then
// closes `fd` and posts `on_end`. A line that is not valid UTF-8 or is longer
// than 16 MiB ends the stream like end of input.
void read_agent_lines(int fd, std::shared_ptr<AgentLink> link, ReaderSinks sinks);

// Starts the detached thread "agent" running `read_agent_lines`. Fails with
// the system's message when the thread cannot start.
Result<void> start_agent_reader(int fd, std::shared_ptr<AgentLink> link, ReaderSinks sinks);

// Connects a close-on-exec unix stream socket to `path`. Fails with
// "connecting to the agent at " + path and the reason: a path of 104 bytes
// or more ("path must be shorter than SUN_LEN") or holding a NUL byte
// ("paths must not contain interior null bytes") fails before any attempt;
// a listener of another account ("what listens there runs as another
// account (uid N, name), so nothing was sent to it") is hung up on at once.
Result<int> connect_to_agent(std::string_view path);

// A close-on-exec duplicate of the descriptor, for the reader.
Result<int> duplicate_for_reader(int fd);

}  // namespace morvel::shell
