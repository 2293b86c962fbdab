/*
 * Each event becomes one JSON line whose "event" key holds the name, written and flushed under one
 * process-wide mutex so lines from different threads never interleave. The exiting calls take that
 * mutex and never release it, then call _exit, so their line is the last one out.
 */
#include "speak/events.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace morvel::speak {
namespace {

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

// The name is set after the fields are given, so a field called "event" is overwritten by the
// name.
std::string event_line(std::string_view name, proto::Json fields) {
  fields["event"] = std::string(name);
  std::string line = proto::json_text(fields);
  line += '\n';
  return line;
}

void write_out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Ends the process while the caller holds the standard-output lock, so no
// other thread's line can follow the last one written.
[[noreturn]] void end_locked(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

void print_speak_event(std::string_view name, proto::Json fields) {
  const std::string line = event_line(name, std::move(fields));
  std::lock_guard guard(stdout_lock());
  write_out(line);
}

void exit_after(std::string_view name, int status, proto::Json fields) {
  const std::string line = event_line(name, std::move(fields));
  // Locked without a guard and never unlocked: any other thread that tries to print blocks here
  // until _exit ends the process.
  stdout_lock().lock();
  write_out(line);
  end_locked(status);
}

void exit_failed(std::string_view reason, std::string_view detail) {
  exit_after("failed", 1, {{"detail", std::string(detail)}, {"reason", std::string(reason)}});
}

void exit_speaker_failed(std::string_view error) { exit_failed("speaker", error); }

void exit_now(int status) {
  stdout_lock().lock();
  end_locked(status);
}

}  // namespace morvel::speak
