// The unix-socket transport: any number of local clients of this user account
// talk to the agent over one listening socket, one JSON message a line.
//
// Each accepted client gets the greeting first (the hello line, the "vault"
// lines, the latest "logNames" line), then every event and the replies to its
// own requests. A reader per client frames its lines and reads each request
// once, handing it to the request loop with the client's number beside it;
// the reply comes back with that number beside it and goes to that client
// alone, ids untouched, so clients may reuse ids freely. The request loop
// delivers its replies on its own thread (`reply_now`), after whatever other
// producers queued before them; the writer delivers everything else. A line
// goes straight into the client's socket when that takes it at once; the
// rest waits in the client's own bounded queue for its sending thread, so a
// slow or stuck client never holds up the others or the accept loop; one
// that cannot take a line within the send time-out, or lets too much wait
// for it, is dropped: hung up on at once and logged, and nothing it sends
// afterwards is served. Requests reach the loop from the clients in
// turn (agent/serve/request_channel.h).
//
//   auto t = start_socket_transport(listener, hello, std::move(output_rx));
//   services.reply_now = t->reply_now;
//   run_requests(services, std::move(t->requests), ...);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/serve/request_channel.h"
#include "core/error.h"
#include "proto/message.h"

namespace morvel::agent {

struct SocketOptions {
  // The agent stops this long after its last client went ...
  std::chrono::milliseconds idle_after_last{10'000};
  // ... or this long after start when no client ever came.
  std::chrono::milliseconds idle_never{30'000};
  // How often the idle watcher looks.
  std::chrono::milliseconds idle_tick{500};
  // A client that cannot take a line within this time is dropped.
  std::chrono::milliseconds send_timeout{5'000};
  // A client whose unsent output grows past this is dropped as well: it is not
  // reading, and its lines must not pile up in the agent's memory.
  std::size_t client_queue_bytes = std::size_t{64} << 20;
  // Once the output has closed, how long all clients together have to take
  // the lines still queued for them; who has not by then is dropped, so the
  // agent's stop is bounded.
  std::chrono::milliseconds shutdown_grace{3'000};
  // Whether the process at the other end of an accepted connection may talk
  // to the agent; by default it must run under the agent's own user id.
  std::function<bool(int fd)> peer_check;
  // Tests only: runs on the idle watcher after it has looked at how long the
  // agent has been alone, before it decides.
  std::function<void()> idle_looked;
  // Tests only: runs on a leaving client's reader after it found no client
  // left, before it records since when the agent is alone.
  std::function<void()> last_client_left;
};

struct TransportState;

// True when a connected client has declared exactly this role.
using RoleQuery = std::function<bool(std::string_view role)>;

struct SocketTransport {
  RequestReceiver requests;  // the request loop's end of the request channel
  int listener = -1;         // owned by the accept thread
  std::thread writer;        // ends when every output sender is gone
  RoleQuery has_client_with_role;
  // The request loop's replies, delivered on its own thread in their place
  // among the output channel's lines.
  proto::ReplyWriter reply_now;

  // Stops accepting, stops the idle watcher and hangs up on every client. The
  // agent itself never needs it (its threads end with the process); tests and
  // benchmarks do.
  void stop();

  std::shared_ptr<TransportState> state;
};

// Starts the threads "accept" and "linger" and the writer, in that order, over
// a socket that is already bound and listening. Writes to a peer that has gone
// fail as errors and never end the process.
Result<SocketTransport> start_socket_transport(int listener, std::string hello_line,
                                               proto::OutputReceiver output,
                                               SocketOptions options = {});

}  // namespace morvel::agent
