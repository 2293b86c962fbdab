// The computer's sound devices and audio streams on them, over the sound
// server (PulseAudio here). One layer for every program that records or
// plays: the voice helpers capture through it, and the agent's picture of
// the sound devices lists through it.
//
//   MORVEL_TRY(auto server, audio::SoundServer::connect());
//   MORVEL_TRY(audio::DeviceList devices, server->devices());
//   const audio::Device* mic = audio::choose(devices.inputs, devices.default_input, wanted);
//   MORVEL_TRY(auto stream, server->open_capture(*mic, {.on_block = ..., .on_error = ...}));
//   ... blocks arrive on the server's own thread until `stream` is dropped.
//
// A device is known by its name, the text the user sees (the server's
// description of it); that is what MORVEL_INPUT and MORVEL_OUTPUT carry.
// Monitors of outputs (which would record what the computer plays) are no
// inputs here. The server is never started on demand: without one, connect
// fails.
//
// Playback streams are made here too (platform/audio_playback.h says how
// they are fed); watching devices come and go belongs here when a program
// needs it.
//
// Thread-safety: a SoundServer may be used from any thread, one call at a
// time; stream callbacks run on the server's thread and must not wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::platform::audio {

// Interleaved samples in the host's byte order.
enum class SampleFormat { F32, I16 };

struct StreamFormat {
  SampleFormat format = SampleFormat::F32;
  uint32_t channels = 0;
  uint32_t rate = 0;  // Hz
};

struct Device {
  std::string name;     // the description: what the user sees and the variables carry
  std::string id;       // the server's own name for it
  StreamFormat format;  // its own rate and channels, as it runs by default
};

struct DeviceList {
  std::vector<Device> inputs;   // in the server's order
  std::vector<Device> outputs;  // in the server's order
  std::optional<std::string> default_input;   // the id of the default, when it is one of `inputs`
  std::optional<std::string> default_output;  // the id of the default, when it is one of `outputs`
};

// The first device whose name equals `wanted` byte for byte; else the
// default; else none. An empty `wanted` matches no name.
const Device* choose(const std::vector<Device>& devices, const std::optional<std::string>& default_id,
                     const std::optional<std::string>& wanted);

struct CaptureCallbacks {
  // One block of interleaved samples in the stream's format; any length.
  std::function<void(std::span<const std::byte> samples, const StreamFormat& format)> on_block;
  // The stream or the server failed; capture may have stopped.
  std::function<void(std::string_view error)> on_error;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // stops and releases the stream
  virtual const StreamFormat& format() const = 0;
};

class PlaybackStream;     // platform/audio_playback.h
struct PlaybackCallbacks;  // platform/audio_playback.h

class SoundServer {
 public:
  // Connects to the user's sound server (PULSE_SERVER names another).
  // Fails with "connecting to the sound server: " and the server's reason.
  static Result<std::unique_ptr<SoundServer>> connect();

  virtual ~SoundServer() = default;

  virtual Result<DeviceList> devices() = 0;

  // A running capture of `input` at its own rate and channel count, in
  // 32-bit float. Fails with the server's reason when the stream cannot be
  // made, and with "Failed to start audio unit: " and the reason when it
  // does not start. The stream keeps the connection alive.
  virtual Result<std::unique_ptr<CaptureStream>> open_capture(const Device& input, CaptureCallbacks callbacks) = 0;

  // A playback stream on `output` at its own rate and channel count, in
  // 32-bit float, made but not started. Fails with the server's reason.
  virtual Result<std::unique_ptr<PlaybackStream>> open_playback(const Device& output, PlaybackCallbacks callbacks) = 0;
};

}  // namespace morvel::platform::audio
