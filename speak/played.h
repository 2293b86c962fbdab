// The played reports: what the speaker was given, as "played" events of at
// least 20 ms each, for the wake helper's echo canceller.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/channel.h"
#include "speak/output_feed.h"

namespace morvel::speak {

// Gathers blocks until they hold rate / 50 samples, then writes
// {"event": "played", "pcm": Base64 of 16-bit little-endian PCM, "rate":
// rate} and starts again. Ends when the channel closes; what is still
// gathered then is not reported.
void report_played(Receiver<PlayedBlock> blocks, uint32_t rate);

// The "pcm" text of a batch: each sample as pcm16(), little-endian, in
// standard Base64 with padding.
std::string played_pcm(std::span<const float> samples);

}  // namespace morvel::speak
