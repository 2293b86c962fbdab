// morvel-agent: the photo-library agent. Everything happens in agent_main;
// this only turns its outcome into the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/startup/startup.h"
#include "core/error.h"
#include "platform/crash_dumps.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  // Before any key, token or sealed log is read: a crash must not leave them
  // in a core file.
  if (auto kept = morvel::platform::keep_out_of_crash_dumps(); !kept) {
    const std::string warning = "warning: a crash could leave the library's keys in a core file: " +
                                kept.error().text() + "; going on\n";
    (void)::write(2, warning.data(), warning.size());
  }
  // The indexing workers decode and resize photo after photo; keeping their
  // freed picture buffers spares faulting them in afresh each time. The
  // indexer gives the free memory back after each cycle.
  morvel::platform::reuse_freed_blocks(std::size_t{64} << 20, std::size_t{256} << 20);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto done = morvel::agent::agent_main(args);
  if (!done) {
    const std::string report = morvel::exit_report(done.error()) + "\n";
    (void)::write(2, report.data(), report.size());
  }
  // The threads that wait on the network (sync, its event stream, the cloud
  // account) are never joined, so that a quit never waits for a slow server.
  // Ending without the process's own teardown keeps them from running on
  // into it: a sync round that ends during that teardown would close its
  // index after the encryption library's state is gone. Every service that
  // is joined has already stopped and closed its files.
  std::fflush(nullptr);
  std::_Exit(done ? 0 : 1);
}
