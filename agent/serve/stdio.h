// The stdio transport: one client, the process that started the agent,
// writes request lines to its standard input and reads replies and events on
// its standard output. No greeting, no routes, no idle stop: the agent runs
// until its input ends or it is asked to quit.
#pragma once

#include <thread>

#include "agent/serve/request_channel.h"
#include "core/error.h"
#include "proto/message.h"

namespace morvel::agent {

struct StdioTransport {
  RequestReceiver requests;
  std::thread writer;  // ends when every output sender is gone, or stdout fails
};

// Starts the thread "stdin" and then the writer. `in_fd` and `out_fd` are the
// standard streams unless a test hands in its own pipes; the threads own them
// for as long as they run.
StdioTransport start_stdio_transport(proto::OutputReceiver output, int in_fd = 0, int out_fd = 1);

}  // namespace morvel::agent
