// One spoken request from the microphone, kept until the speaker has
// finished (or "stop", or 15 s), with "listening", "level" and "heard"
// events on the way. Also the level meter of the microphone test.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/channel.h"
#include "voice/commands.h"
#include "voice/vad.h"

namespace morvel::voice {

struct Recording {
  std::vector<float> samples;  // mono, at `rate`
  uint32_t rate = 0;
};

// Opens the microphone, records and writes the events. A failure is
// reported with exit_failed; "cancel" ends the process at once with status 0.
Recording record(std::optional<SpeechDetector> detector, const CommandSlot& command);

// The microphone test: "listening", the level of the last 100 ms at most
// every 66 ms, and "done" after 15 s or when `stop` says so (or its sender
// is gone). Ends the process.
[[noreturn]] void run_meter(Receiver<std::monostate> stop);

}  // namespace morvel::voice
