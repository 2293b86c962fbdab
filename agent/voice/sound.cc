/*
 * Keeps one shared picture of the sound devices with the chosen input and output, and reacts when
 * it changes. start_sound_watch copies the choices from the voice settings, takes a first reading
 * and detaches a thread that re-reads every period while the watch is alive. Each change is
 * logged, published as a "sound" event and may restart wake listening. Choosing devices and
 * unmuting feed the same status and event path. Device reads happen outside the sound-state lock,
 * and only the comparison and the store happen under it.
 */
#include "agent/voice/sound.h"

#include <system_error>
#include <thread>

#include "agent/log_targets.h"
#include "core/fault.h"
#include "core/log.h"

namespace morvel::agent {

using platform::sound::Device;
using platform::sound::Sound;
using proto::Json;

namespace {

// An empty id is stored as no choice, the same as an absent one.
std::optional<std::string> chosen_id(const std::optional<std::string>& choice) {
  if (!choice || choice->empty()) return std::nullopt;
  return choice;
}

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

Json device_or_null(const std::optional<Device>& device) {
  return device ? sound_device_json(*device) : Json(nullptr);
}

Json device_list(const std::vector<Device>& devices) {
  Json out = Json::array();
  for (const Device& d : devices) out.push_back(sound_device_json(d));
  return out;
}

// A muted microphone counts as unusable, so an unmute shows up as the microphone coming back.
bool has_usable_microphone(const Sound& sound, const std::optional<std::string>& chosen) {
  auto mic = microphone_in_use(sound, chosen);
  return mic && !mic->muted;
}

std::optional<std::string> microphone_id(const std::optional<Sound>& sound, const std::optional<std::string>& chosen) {
  if (!sound) return std::nullopt;
  auto mic = microphone_in_use(*sound, chosen);
  return mic ? std::optional(mic->id) : std::nullopt;
}

// Only a weak pointer is held, so the thread ends on its first wake after the last owner drops the
// watch. It still sleeps a full period before noticing.
void watch_sound_devices(std::weak_ptr<SoundWatch> weak, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);  // sleeps on after a signal
    std::shared_ptr<SoundWatch> watch = weak.lock();
    if (!watch) return;
    check_sound_devices(*watch);
  }
}

// Unmutes the first fake input whose id matches; with no match, nothing changes and an error is
// returned.
Result<void> unmute_fake_input(const std::string& target) {
  return edit_fake_sound([&](Sound& sound) -> Result<void> {
    for (Device& d : sound.inputs) {
      if (d.id != target) continue;
      d.muted = false;
      return {};
    }
    return fail("no such microphone");
  });
}

Result<void> unmute_input(const std::string& target) {
  switch (platform::sound::unmute_input(target)) {
    case platform::sound::Unmute::Unmuted: return {};
    case platform::sound::Unmute::NotConnected: return fail("that microphone is not connected");
    case platform::sound::Unmute::StayedMuted: break;
  }
  return fail("the microphone stayed muted");
}

}  // namespace

std::shared_ptr<SoundWatch> start_sound_watch(proto::OutputSender events, std::shared_ptr<VoiceControl> voice,
                                              std::chrono::milliseconds period) {
  {
    std::lock_guard settings_guard(voice->settings_lock);  // "voice settings", then "sound state": start-up only
    SoundState& state = sound_state();
    std::lock_guard state_guard(state.lock);
    state.chosen_input = voice->settings.input;
    state.chosen_output = voice->settings.output;
  }
  (void)refresh_sound_devices();  // the first picture: nothing to tell anyone yet
  auto watch = std::make_shared<SoundWatch>(std::move(events), std::move(voice));
  try {
    std::thread(watch_sound_devices, std::weak_ptr(watch), period).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  return watch;
}

SoundChange refresh_sound_devices() {
  std::optional<Sound> now = read_sound_devices();  // may be slow: no lock held
  SoundState& state = sound_state();
  std::lock_guard guard(state.lock);
  const std::optional<Sound>& before = state.sound;
  const std::optional<std::string>& chosen = state.chosen_input;
  SoundChange change;
  // back needs both readings and means the chosen microphone went from absent or muted to present
  // and unmuted. moved compares microphone ids, so "mic-1" before and none now counts as moved.
  // With no earlier reading, only changed can be true.
  change.back = before && now && !has_usable_microphone(*before, chosen) && has_usable_microphone(*now, chosen);
  change.moved = before && microphone_id(before, chosen) != microphone_id(now, chosen);
  change.changed = before != now;
  state.sound = std::move(now);
  return change;
}

void check_sound_devices(SoundWatch& watch) {
  SoundChange change = refresh_sound_devices();
  if (!change.changed) return;
  Json status = sound_status();
  log_event(
      LogLevel::Info, log_target::kSound, "the sound devices changed",
      {field_display("microphone", status["state"].get<std::string>()), field("input", !status["input"].is_null())});
  publish_sound_event(watch.events, "sound", status);
  relisten_after_sound_change(watch, change.back, change.moved);
}

void relisten_after_sound_change(SoundWatch& watch, bool back, bool moved) {
  VoiceSettings settings;
  {
    std::lock_guard guard(watch.voice->settings_lock);
    settings = watch.voice->settings;
  }
  if (!settings.listen) return;
  // A restart happens only when listening is enabled and either the microphone moved or it came
  // back while the listener had stopped. For example, back while still listening does nothing.
  if (!moved && !(back && !is_wake_listening(*watch.voice))) return;
  log_event(LogLevel::Info, log_target::kSound, "listening for the wake phrase again",
            {field("back", back), field("moved", moved)});
  // The settings were copied under the lock, so the restart runs without holding settings_lock and
  // takes the copied phrases.
  start_wake_listening(*watch.voice, true, std::move(settings.phrases), std::move(settings.enrolment));
}

Json sound_status() {
  SoundState& state = sound_state();
  std::lock_guard guard(state.lock);
  Json status{{"chosenInput", id_or_null(state.chosen_input)},
              {"chosenOutput", id_or_null(state.chosen_output)},
              {"input", nullptr},
              {"inputs", Json::array()},
              {"output", nullptr},
              {"outputs", Json::array()},
              {"state", "unknown"}};
  if (!state.sound) return status;
  const Sound& sound = *state.sound;
  auto mic = microphone_in_use(sound, state.chosen_input);
  status["input"] = device_or_null(mic);
  status["inputs"] = device_list(sound.inputs);
  status["output"] = device_or_null(output_in_use(sound, state.chosen_output));
  status["outputs"] = device_list(sound.outputs);
  // Example: a chosen microphone that is connected but muted gives "muted", and no microphone in
  // use gives "absent".
  status["state"] = !mic ? "absent" : mic->muted ? "muted" : "ready";
  return status;
}

Json choose_sound_devices(SoundWatch& watch, const std::optional<std::string>& input,
                          const std::optional<std::string>& output) {
  {
    SoundState& state = sound_state();
    std::lock_guard state_guard(state.lock);  // "sound state", then "voice settings"
    std::lock_guard settings_guard(watch.voice->settings_lock);
    // The choice is written to the sound state and the settings together under both locks, so the
    // two cannot disagree. An absent argument leaves that device's choice as it was.
    if (input) state.chosen_input = watch.voice->settings.input = chosen_id(input);
    if (output) state.chosen_output = watch.voice->settings.output = chosen_id(output);
  }
  Json status = sound_status();
  publish_sound_event(watch.events, "sound", status);
  // moved is passed as true, so listening restarts whenever it is enabled, even if the same device
  // was chosen again.
  relisten_after_sound_change(watch, false, true);
  return status;
}

// The target id is copied out so that the platform unmute runs without the state lock held.
Result<Json> unmute_microphone(SoundWatch& watch) {
  std::string target;
  {
    SoundState& state = sound_state();
    std::lock_guard guard(state.lock);
    auto mic = state.sound ? microphone_in_use(*state.sound, state.chosen_input) : std::nullopt;
    if (!mic) return fail("no microphone is connected");
    target = mic->id;
  }
  // When a fake sound text is set, the fake devices are edited instead of the platform's.
  MORVEL_TRY_VOID(fake_sound_text() ? unmute_fake_input(target) : unmute_input(target));
  log_event(LogLevel::Info, log_target::kSound, "the microphone was unmuted");
  // Re-reading now lets the published event and the returned status show the unmute, rather than
  // waiting for the next period.
  check_sound_devices(watch);
  return sound_status();
}

void publish_sound_event(const proto::OutputSender& events, std::string_view name, Json data) {
  proto::emit_event(events, name, std::move(data));
}

}  // namespace morvel::agent
