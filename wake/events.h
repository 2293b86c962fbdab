// The wake helper's event lines and its two ways of giving up. Events are
// written whole, one compact JSON object a line with its keys in byte order,
// under the standard-output lock and flushed at once; a failure writes its
// "failed" event, flushes and leaves with status 1 without stopping audio or
// joining threads.
#pragma once

#include <string_view>

#include "core/error.h"
#include "proto/message.h"

namespace morvel::wake {

// Writes one event object (it carries its own "event" key).
void print_wake_event(const proto::Json& event);

// {"detail": detail, "event": "failed", "reason": reason}, then exit 1.
[[noreturn]] void fail_with_reason(std::string_view reason, std::string_view detail);

// "usage" with the error's own message (its causes left out) as the detail.
[[noreturn]] void fail_usage(const Error& error);

// One human-readable line on standard error, for the agent's log.
void write_note(std::string_view line);

// Flushes standard output and leaves with `status` at once.
[[noreturn]] void exit_now(int status);

}  // namespace morvel::wake
