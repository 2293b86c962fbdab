/*
 * Reads the sound devices from a fake JSON picture or from the sound server, converts pictures to
 * and from that JSON form, picks the device in use, and hands chosen devices to helper starts. The
 * fake text lives in a singleton that fills itself on first use under its own lock; it is read
 * from the environment once and can be replaced afterwards. The shared SoundState is a separate
 * singleton with its own lock. read_sound_devices checks the fake first and probes the server only
 * when no fake text is set, and pass_sound_devices copies the fake text before it takes the state
 * lock, so there the two locks are never held together.
 */
#include "agent/voice/sound_devices.h"

#include <cstdlib>

#include "agent/voice/strict_json.h"
#include "core/utf8.h"

namespace morvel::agent {

using platform::sound::Device;
using platform::sound::Sound;
using proto::Json;

namespace {

// `read` records that the environment was consulted, so an unset variable is not looked up again
// and a text given by set_fake_sound_text is never overwritten from the environment.
struct FakeSound {
  std::mutex lock;  // "fake sound"
  bool read = false;
  std::optional<std::string> text;

  // The text, read from the environment at first use; under the lock.
  std::optional<std::string>& current() {
    if (!read) {
      if (const char* value = std::getenv("MORVEL_FAKE_SOUND")) text = value;
      read = true;
    }
    return text;
  }
};

// A function-local static: it is built on the first call, and concurrent first calls still
// construct it only once.
FakeSound& fake_sound() {
  static FakeSound fake;
  return fake;
}

// Missing or null gives none and leaves `ok` untouched; any other non-string clears `ok`. Once
// `ok` is false, every later call also gives none, and read_sound_json then drops the whole
// picture.
std::optional<std::string> read_id(const Json& object, const char* key, bool& ok) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) ok = false;
  return ok ? std::optional(found->get<std::string>()) : std::nullopt;
}

// A non-object entry, or an entry without a string id, a string name and a boolean muted, makes
// the whole list none instead of skipping that entry; extra keys in an entry are ignored. For
// example, muted given as 0 fails.
std::optional<std::vector<Device>> read_devices(const Json& object, const char* key) {
  auto list = object.find(key);
  if (list == object.end() || !list->is_array()) return std::nullopt;
  std::vector<Device> out;
  for (const Json& item : *list) {
    if (!item.is_object()) return std::nullopt;
    auto id = item.find("id");
    auto name = item.find("name");
    auto muted = item.find("muted");
    if (id == item.end() || name == item.end() || muted == item.end() || !id->is_string() || !name->is_string() ||
        !muted->is_boolean())
      return std::nullopt;
    out.push_back(Device{id->get<std::string>(), name->get<std::string>(), muted->get<bool>()});
  }
  return out;
}

// ordered_json keeps insertion order, so each device is written as id, name, muted.
nlohmann::ordered_json devices_json(const std::vector<Device>& devices) {
  auto out = nlohmann::ordered_json::array();
  for (const Device& d : devices) out.push_back({{"id", d.id}, {"name", d.name}, {"muted", d.muted}});
  return out;
}

nlohmann::ordered_json id_json(const std::optional<std::string>& id) {
  return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
}

// Tries chosen and then fallback, each only when set and listed. For example, chosen "old-mic"
// unlisted with default "built-in" listed gives built-in. When neither is listed it gives the
// first device, and an empty list gives none.
std::optional<Device> in_use(const std::vector<Device>& devices, const std::optional<std::string>& chosen,
                             const std::optional<std::string>& fallback) {
  for (const auto& wanted : {chosen, fallback}) {
    if (!wanted) continue;
    for (const Device& d : devices)
      if (d.id == *wanted) return d;
  }
  if (devices.empty()) return std::nullopt;
  return devices.front();
}

// Unlike in_use, there is no default or first-device fallback. The pointer points into `devices`,
// so it is valid only while that vector stays unchanged.
const Device* connected(const std::vector<Device>& devices, const std::optional<std::string>& chosen) {
  if (!chosen) return nullptr;
  for (const Device& d : devices)
    if (d.id == *chosen) return &d;
  return nullptr;
}

}  // namespace

std::optional<std::string> fake_sound_text() {
  FakeSound& fake = fake_sound();
  std::lock_guard guard(fake.lock);
  return fake.current();
}

void set_fake_sound_text(std::optional<std::string> text) {
  FakeSound& fake = fake_sound();
  std::lock_guard guard(fake.lock);
  // Marking it read stops a later first use from loading the environment over this text, so none
  // here means unset for good.
  fake.read = true;
  fake.text = std::move(text);
}

Result<void> edit_fake_sound(const std::function<Result<void>(Sound&)>& edit) {
  FakeSound& fake = fake_sound();
  std::lock_guard guard(fake.lock);
  // current() loads the environment if it was not read yet; after that, fake.text is the text to
  // edit.
  if (!fake.current()) return fail("MORVEL_FAKE_SOUND is not set");
  if (!is_valid_utf8(*fake.text)) return fail("MORVEL_FAKE_SOUND is not UTF-8 text");
  std::optional<Sound> sound = read_sound_json(*fake.text);
  if (!sound) return fail("MORVEL_FAKE_SOUND does not hold a picture of the sound devices");
  // On an error from `edit` this returns before the text is replaced, so the old text stays.
  MORVEL_TRY_VOID(edit(*sound));
  fake.text = sound_json(*sound);
  return {};
}

std::optional<Sound> read_sound_devices() {
  // A set fake always wins, even when it cannot be read: it then gives none, and the server is not
  // asked.
  if (auto fake = fake_sound_text()) {
    if (!is_valid_utf8(*fake)) return std::nullopt;
    return read_sound_json(*fake);
  }
  return platform::sound::probe();
}

std::optional<Sound> read_sound_json(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  Sound sound;
  auto inputs = read_devices(*value, "inputs");
  auto outputs = read_devices(*value, "outputs");
  if (!inputs || !outputs) return std::nullopt;
  sound.inputs = std::move(*inputs);
  sound.outputs = std::move(*outputs);
  bool ok = true;
  sound.default_input = read_id(*value, "defaultInput", ok);
  sound.default_output = read_id(*value, "defaultOutput", ok);
  if (!ok) return std::nullopt;
  return sound;
}

std::string sound_json(const Sound& sound) {
  // Keys are written in insertion order, and dump(2) indents by two spaces.
  nlohmann::ordered_json out;
  out["inputs"] = devices_json(sound.inputs);
  out["outputs"] = devices_json(sound.outputs);
  out["defaultInput"] = id_json(sound.default_input);
  out["defaultOutput"] = id_json(sound.default_output);
  return out.dump(2);
}

// The muted flag is left out of what clients see.
Json sound_device_json(const Device& device) { return Json{{"id", device.id}, {"name", device.name}}; }

std::optional<Device> microphone_in_use(const Sound& sound, const std::optional<std::string>& chosen) {
  return in_use(sound.inputs, chosen, sound.default_input);
}

std::optional<Device> output_in_use(const Sound& sound, const std::optional<std::string>& chosen) {
  return in_use(sound.outputs, chosen, sound.default_output);
}

SoundState& sound_state() {
  static SoundState state;
  return state;
}

// The fake text is copied under the fake's lock, which is released before the state lock is taken.
void pass_sound_devices(SpawnOptions& command, bool input, bool output) {
  if (auto fake = fake_sound_text()) command.set_env.emplace_back("MORVEL_FAKE_SOUND", std::move(*fake));
  SoundState& state = sound_state();
  std::lock_guard guard(state.lock);
  // With an unknown picture no device variable is set; only the fake text, if any, goes along.
  if (!state.sound) return;
  if (const Device* d = input ? connected(state.sound->inputs, state.chosen_input) : nullptr)
    command.set_env.emplace_back("MORVEL_INPUT", d->name);
  if (const Device* d = output ? connected(state.sound->outputs, state.chosen_output) : nullptr)
    command.set_env.emplace_back("MORVEL_OUTPUT", d->name);
}

}  // namespace morvel::agent
