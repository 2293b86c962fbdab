// The request loop: takes requests one at a time from the transport, matches
// each to a call and answers it on this thread, to the client that sent it.
// "thumbnail" goes to the thumbnailer thread and "quit" ends the loop; while
// compacting runs, the methods that write to the index are held and then run
// in arrival order. After a quiet spell the index pages its connections cache
// are let go.
//
//   Result<void> done = run_requests(services, std::move(transport.requests));
//   // returns when the agent should stop
#pragma once

#include <chrono>

#include "agent/index/idle_release.h"
#include "agent/serve/request_channel.h"
#include "agent/serve/services.h"
#include "core/error.h"

namespace morvel::agent {

struct RequestLoopOptions {
  // While writes are held, how often the write gate is looked at.
  std::chrono::milliseconds gate_poll{50};
  // After this long without a request the loop lets the pages its two index
  // connections cache go (the next request reads them again): the quiet
  // spell after which the signatures and the text model go too.
  std::chrono::milliseconds release_pages_after = init_search_idle();
};

// Returns when the loop ends normally (quit, the end marker, no sender left,
// or the output refusing a line), or with the error of opening either index
// connection, before any request is read.
Result<void> run_requests(const Services& services, RequestReceiver requests, RequestLoopOptions options = {});

}  // namespace morvel::agent
