// The sound state kept current: a watch thread reads the devices every so
// often (the system sends no change notification), publishes "sound" when
// the picture changed and starts wake listening again when the microphone in
// use came back or changed; and the requests that show the state, choose the
// devices and unmute the microphone.
//
//   std::shared_ptr<SoundWatch> watch = start_sound_watch(out, voice);
//   proto::Json status = sound_status();
//   choose_sound_devices(*watch, "usb_mic", std::nullopt);  // input chosen, output kept
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/voice/voice.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/process.h"
#include "proto/message.h"

namespace morvel::agent {

// What start-up makes once and the sound requests and tests share. The watch
// thread holds it only weakly and ends at the first round after the last
// holder let it go; a running sound test holds it until its helper ended.
// Made only with std::make_shared.
struct SoundWatch : std::enable_shared_from_this<SoundWatch> {
  SoundWatch(proto::OutputSender events, std::shared_ptr<VoiceControl> voice)
      : events(std::move(events)), voice(std::move(voice)) {}

  proto::OutputSender events;
  // The wake listener and the shared voice settings.
  std::shared_ptr<VoiceControl> voice;

  // The sound tests' (agent/voice/sound_tests.h).
  std::mutex meter_lock;  // "meter"
  OwnedFd meter;          // the standard input of the meter started last
  std::atomic<bool> speaker_playing{false};  // one chime at a time
  // A test helper still running this long after its start is killed.
  std::chrono::milliseconds test_limit = std::chrono::seconds(20);
  // Tests only: called on each test helper right after its spawn.
  std::function<void(Process&)> after_test_spawn;
};

// What one refresh found, against the picture stored before it.
struct SoundChange {
  bool changed = false;  // the picture differs (unknown equals only unknown)
  bool back = false;     // a usable microphone where there was none, both pictures known
  bool moved = false;    // the microphone in use is another one, or appeared, or went
};

// Copies the chosen devices from the settings into the sound state, reads the
// devices once without publishing anything, and starts the watch thread,
// which checks the devices every `period`. Called once, after wake listening
// was started.
std::shared_ptr<SoundWatch> start_sound_watch(proto::OutputSender events, std::shared_ptr<VoiceControl> voice,
                                              std::chrono::milliseconds period = std::chrono::seconds(2));

// Reads the devices (no lock held meanwhile) and stores the new picture.
SoundChange refresh_sound_devices();
// A refresh that, when the picture changed, logs, publishes "sound" and
// starts wake listening again where the change calls for it.
void check_sound_devices(SoundWatch& watch);
// With listening on: listens again when the microphone moved, or came back
// while no wake helper runs.
void relisten_after_sound_change(SoundWatch& watch, bool back, bool moved);

// {"chosenInput", "chosenOutput", "input", "inputs", "output", "outputs",
// "state"}; "state" is "unknown", "absent", "muted" or "ready".
proto::Json sound_status();

// Each choice: none keeps the one made before, an empty id clears it (the
// system default is used), any other id is chosen. Changes the sound state
// and the shared settings, publishes "sound", listens again when listening
// is on, and returns the status. The caller stores the settings first.
proto::Json choose_sound_devices(SoundWatch& watch, const std::optional<std::string>& input,
                                 const std::optional<std::string>& output);

// Unmutes the microphone in use and answers the status after a check of the
// devices. Fails with "no microphone is connected", "no such microphone"
// (the fake picture has no such input), "that microphone is not connected"
// or "the microphone stayed muted".
Result<proto::Json> unmute_microphone(SoundWatch& watch);

// Publishes an event; a closed channel drops it.
void publish_sound_event(const proto::OutputSender& events, std::string_view name, proto::Json data);

}  // namespace morvel::agent
