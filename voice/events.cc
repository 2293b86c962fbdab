/*
 * Writes the helper's JSON event lines to standard output and ends the process. Every write goes
 * through one function-local mutex, so lines from different threads never interleave. exit_now
 * takes the same lock to flush before _exit.
 */
#include "voice/events.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace morvel::voice {
namespace {

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void print_voice_event(std::string_view name, proto::Json fields) {
  // Set after the caller's fields, so a field named "event" is overwritten by `name`.
  fields["event"] = std::string(name);
  print_event_line(fields);
}

void print_event_line(const proto::Json& event) {
  std::string line;
  // Serialised before the lock is taken, so only the write and flush hold it.
  proto::write_json(line, event);
  line += '\n';
  std::lock_guard guard(stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void exit_failed(std::string_view reason, std::string_view detail) {
  print_voice_event("failed", {{"detail", std::string(detail)}, {"reason", std::string(reason)}});
  exit_now(1);
}

void exit_now(int status) {
  {
    // Taking the lock waits for a line another thread is writing before the flush; _exit then runs
    // no destructors or atexit handlers.
    std::lock_guard guard(stdout_lock());
    std::fflush(stdout);
  }
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace morvel::voice
