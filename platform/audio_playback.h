// Playback on the sound layer: a stream on an output device at the device's
// own rate and channel count, in 32-bit float, filled by the caller from the
// server's thread whenever the server asks for more.
//
//   audio::PlaybackCallbacks callbacks;
//   callbacks.on_fill = [](std::span<float> buffer) { ... };  // interleaved, must not wait
//   MORVEL_TRY(auto stream, server->open_playback(device, std::move(callbacks)));
//   MORVEL_TRY_VOID(stream->start());   // nothing is asked for before this
//
// The server is asked to hold about 40 ms, so what was handed over is heard
// soon after and a short wait at the end covers what it still holds.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/audio.h"

namespace morvel::platform::audio {

struct PlaybackCallbacks {
  // Fill every sample of the buffer: whole frames of interleaved samples in
  // the stream's format. Runs on the server's thread and must not wait.
  std::function<void(std::span<float> buffer)> on_fill;
  // The stream or the server failed after the start; playback may have stopped.
  std::function<void(std::string_view error)> on_error;
};

class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;  // stops the stream and drops what the server still holds
  virtual const StreamFormat& format() const = 0;
  // Starts playing; the first fill follows. Fails with "Failed to start
  // audio unit: " and the server's reason.
  virtual Result<void> start() = 0;
};

}  // namespace morvel::platform::audio
