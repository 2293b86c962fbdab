// Where the agent's output lines go: the client a reply is routed to, one
// outgoing line, and the channel every producer sends them through to the
// transport's writer. Light on purpose: most of the agent hands the channel
// on without building a message itself ("proto/message.h" builds them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/channel.h"

namespace morvel::proto {

// The client a request came from, and so where its reply goes: the socket
// transport's number for the client (1, 2, ...), or 0 for stdio's one client.
struct Route {
  uint64_t client = 0;
  bool operator==(const Route&) const = default;
};

// One line for the transport's writer: the encoded message without its
// newline, and where it goes. A reply goes to the client that asked and to
// no other; an event (no route) goes to every client.
struct OutgoingLine {
  std::optional<Route> reply_to;
  std::string text;
};

// The output channel carries these from every producer to the transport's
// writer.
using OutputSender = Sender<OutgoingLine>;
using OutputReceiver = Receiver<OutgoingLine>;

// Delivers one reply at once on the caller's thread, after every line
// already on the output channel, as the writer would have; false when the
// output is gone. A transport that has one spares the request loop a hand-over
// to the writer thread for each reply.
using ReplyWriter = std::function<bool(OutgoingLine line)>;

}  // namespace morvel::proto
