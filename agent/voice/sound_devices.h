// Voice control's picture of the sound devices (the records `Device` and
// `Sound` are platform/sound.h's): the records' JSON
// form, the shared sound state (the last picture and the user's chosen
// devices), which device is in use, and how a helper start is handed the
// chosen devices. The picture comes from the sound server, or from the
// variable MORVEL_FAKE_SOUND when it is set.
//
//   std::optional<platform::sound::Sound> now = read_sound_devices();  // none: unknown
//   pass_sound_devices(command, /*input=*/true, /*output=*/false);
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/process.h"
#include "platform/sound.h"
#include "proto/message.h"

namespace morvel::agent {

// The picture: the fake when MORVEL_FAKE_SOUND is set (unknown when it is not
// valid UTF-8 or not the JSON form; the server is not asked then), else the
// server's. None means unknown.
std::optional<platform::sound::Sound> read_sound_devices();

// MORVEL_FAKE_SOUND as read once from the environment at first use, and
// replacing it for the rest of the process (none: as if it were unset). The
// environment itself is never written.
std::optional<std::string> fake_sound_text();
void set_fake_sound_text(std::optional<std::string> text);
// Rewrites the fake picture under its lock, so two edits never lose one
// another: `edit` changes the picture read from the current text, which is
// then replaced by the edited picture's JSON form. Fails when there is no
// fake, when its text is not UTF-8 or not the JSON form, or with `edit`'s
// error (the text is then left as it was).
Result<void> edit_fake_sound(const std::function<Result<void>(platform::sound::Sound&)>& edit);

// The JSON form: an object with "inputs" and "outputs" (arrays of {"id",
// "name", "muted"}) and optional "defaultInput", "defaultOutput" (string or
// null). Other keys are ignored; a missing key, a wrong type or a key given
// twice gives none.
std::optional<platform::sound::Sound> read_sound_json(std::string_view text);
// That form with the keys in that order, none defaults as null, indented by
// two spaces.
std::string sound_json(const platform::sound::Sound& sound);
// A device as clients see it: {"id", "name"}.
proto::Json sound_device_json(const platform::sound::Device& device);

// The device in use: the chosen one when it is connected, else the default
// when it is listed, else the first; none when there are none.
std::optional<platform::sound::Device> microphone_in_use(const platform::sound::Sound& sound,
                                                        const std::optional<std::string>& chosen);
std::optional<platform::sound::Device> output_in_use(const platform::sound::Sound& sound,
                                                     const std::optional<std::string>& chosen);

// One per process, made on first use.
struct SoundState {
  std::mutex lock;  // "sound state"
  std::optional<platform::sound::Sound> sound;  // none: unknown
  std::optional<std::string> chosen_input;   // a device id; none: the system default
  std::optional<std::string> chosen_output;  // a device id; none: the system default
};
SoundState& sound_state();

// Sets MORVEL_INPUT (when `input`) and MORVEL_OUTPUT (when `output`) in the
// command's environment to the chosen device's name, only when that device is
// connected; the default and the fallback are never passed, so a helper
// without the variable uses the system default. The fake picture's current
// text goes along as MORVEL_FAKE_SOUND, since the agent's own environment
// keeps the text it started with.
void pass_sound_devices(SpawnOptions& command, bool input, bool output);

}  // namespace morvel::agent
