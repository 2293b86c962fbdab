// The speech helper's event lines on standard output: one compact JSON object
// a line, keys in byte order, written whole under one lock and flushed at
// once, so lines of the main thread and the played reporter never mix. A
// failed write is ignored (SIGPIPE is ignored: a reader that went away costs
// nothing and does not stop the helper).
#pragma once

#include <string_view>

#include "proto/message.h"

namespace morvel::speak {

// Writes {"event": name, ...fields}.
void print_speak_event(std::string_view name, proto::Json fields = proto::Json::object());

// Writes the event as the last line of output, then ends the process with
// `status` at once, as exit_now does.
[[noreturn]] void exit_after(std::string_view name, int status, proto::Json fields = proto::Json::object());

// Writes {"detail": detail, "event": "failed", "reason": reason} and ends the
// process with status 1 at once; audio still queued is not played.
[[noreturn]] void exit_failed(std::string_view reason, std::string_view detail);

// The output could not be started: "failed" with reason "speaker".
[[noreturn]] void exit_speaker_failed(std::string_view error);

// Ends the process with `status` after flushing standard output, without
// running destructors: the audio thread and the input reader may still run,
// and stopping them in order could only delay or hang the exit.
[[noreturn]] void exit_now(int status);

}  // namespace morvel::speak
