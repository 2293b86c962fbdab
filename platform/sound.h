// The computer's sound devices as one picture, read from the sound server
// (PulseAudio here, which also answers for PipeWire): the inputs that can
// record, the outputs that can play, the defaults, and whether each input is
// muted. One short-lived connection per read, never starting a server.
//
//   platform::sound::Sound now = platform::sound::probe();
//   if (platform::sound::unmute_input(now.inputs[0].id) == Unmute::Unmuted) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvel::platform::sound {

struct Device {
  std::string id;      // the server's own name for the device
  std::string name;    // its description, what the user sees (bad UTF-8 as U+FFFD)
  bool muted = false;  // inputs only: the mute flag, or every channel's volume at 0
  bool operator==(const Device&) const = default;
};

struct Sound {
  std::vector<Device> inputs;   // sources that are not monitors, in the server's index order
  std::vector<Device> outputs;  // sinks, in the server's index order
  std::optional<std::string> default_input;   // the server's default source, unchecked
  std::optional<std::string> default_output;  // the server's default sink, unchecked
  bool operator==(const Sound&) const = default;
};

// The server's picture; without a server, when it refuses or when it does
// not answer within `limit`, a picture with empty lists and no defaults.
// Never fails and logs nothing: a missing fact is simply missing.
Sound probe(std::chrono::milliseconds limit = std::chrono::seconds(1));

enum class Unmute : uint8_t {
  Unmuted,       // the input no longer counts as muted
  NotConnected,  // the server has no input with that id (or could not be asked)
  StayedMuted,   // it still counts as muted after the writes
};

// Clears the input's mute flag and raises every channel at silence to 75 %
// of the normal volume (channels above silence keep their level), then reads
// the input again. The writes' own results are not looked at: the second
// read decides.
Unmute unmute_input(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace morvel::platform::sound
