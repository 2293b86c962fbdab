// The helper's event lines: one compact JSON object a line on standard
// output, keys in byte order, written whole under one lock and flushed at
// once. A failed write is ignored (SIGPIPE is ignored, so a reader that
// went away costs nothing).
#pragma once

#include <string_view>

#include "proto/message.h"

namespace morvel::voice {

// Writes {"event": name, ...fields}.
void print_voice_event(std::string_view name, proto::Json fields = proto::Json::object());

// Writes one whole event object (its "event" key included) as one line. The
// wake helper's events come out of its detection already whole.
void print_event_line(const proto::Json& event);

// Writes {"detail": detail, "event": "failed", "reason": reason}, flushes and
// ends the process with status 1 at once: no stream is stopped, no thread
// joined, no destructor run beside the audio and loader threads.
[[noreturn]] void exit_failed(std::string_view reason, std::string_view detail);

// Ends the process with `status` at once, after flushing standard output.
[[noreturn]] void exit_now(int status);

}  // namespace morvel::voice
