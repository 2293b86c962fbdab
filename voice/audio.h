// The microphone: whatever the input device delivers, as blocks of mono
// 32-bit float samples at the device's own rate, handed over an unbounded
// channel to the thread that reads them. Bringing them to 16 kHz is the
// reader's business.
//
//   MORVEL_TRY(std::optional<Microphone> mic, open_microphone());
//   if (!mic) ...no input device...
//   while (auto block = mic->samples.recv()) use(*block, mic->rate);
//
// The device is the input named by MORVEL_INPUT (byte for byte), else the
// default input. Dropping the Microphone stops capture; blocks already
// queued can still be read, then the channel reads as closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "platform/audio.h"

namespace morvel::voice {

using Block = std::vector<float>;

struct Microphone {
  Receiver<Block> samples;
  uint32_t rate = 0;  // Hz
  // Declared last: released first, so the audio thread stops sending before
  // the receiver goes.
  std::unique_ptr<platform::audio::SoundServer> server;
  std::unique_ptr<platform::audio::CaptureStream> stream;
};

// A running microphone; nothing when no input device matched and there is no
// default input; an error whose text is what the helpers report.
Result<std::optional<Microphone>> open_microphone();

// Interleaved frames to mono: each frame's channels summed in order from
// -0.0 and divided by the count; a trailing partial frame is dropped. Fewer
// than two channels: a copy.
std::vector<float> to_mono(std::span<const float> samples, uint32_t channels);

// The data callback, one form per sample format: converts (16-bit samples
// are divided by 32768), mixes to mono and sends the block. A send that
// fails because the reader is gone drops the block.
void on_input_block(std::span<const float> samples, uint32_t channels, const Sender<Block>& out);
void on_input_block(std::span<const int16_t> samples, uint32_t channels, const Sender<Block>& out);

// The error callback: one line "microphone error: <text>" on standard error;
// capture goes on.
void on_microphone_error(std::string_view error);

}  // namespace morvel::voice
