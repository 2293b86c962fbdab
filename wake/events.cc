/*
 * Forwards events and failures to the voice helpers. write_note appends a newline, writes the line
 * in one call and flushes standard error at once.
 */
#include "wake/events.h"

#include <cstdio>
#include <string>

#include "voice/events.h"

namespace morvel::wake {

void print_wake_event(const proto::Json& event) { voice::print_event_line(event); }

void fail_with_reason(std::string_view reason, std::string_view detail) { voice::exit_failed(reason, detail); }

void fail_usage(const Error& error) { voice::exit_failed("usage", error.phrase()); }

void write_note(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void exit_now(int status) { voice::exit_now(status); }

}  // namespace morvel::wake
