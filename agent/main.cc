// morvel-agent: the photo-library agent. Everything happens in agent_main;
// this only turns its outcome into the exit status.
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/startup/startup.h"
#include "core/error.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  // The indexing workers decode and resize photo after photo; keeping their
  // freed picture buffers spares faulting them in afresh each time. The
  // indexer gives the free memory back after each cycle.
  morvel::platform::reuse_freed_blocks(std::size_t{64} << 20, std::size_t{256} << 20);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto done = morvel::agent::agent_main(args);
  if (done) return 0;
  const std::string report = morvel::exit_report(done.error()) + "\n";
  (void)::write(2, report.data(), report.size());
  return 1;
}
