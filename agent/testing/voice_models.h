// Stand-ins for what voice helpers start from: a catalogue group's files as
// short regular files, the keyword spotter already unpacked (so that nothing
// has to be expanded from an archive), and a chosen, connected microphone.
#pragma once

#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/voice/sound_devices.h"
#include "scan/kws.h"
#include "scan/models.h"

namespace morvel::agent::testing {

inline void add_model_group(const std::filesystem::path& models, std::string_view group) {
  std::filesystem::create_directories(models);
  for (const scan::ModelFile& file : scan::model_group(group)->files)
    std::ofstream(models / std::string(file.name)) << "stand-in";
}

inline void add_spotter_files(const std::filesystem::path& models) {
  const auto folder = models / std::string(scan::kWakeModelFolder);
  std::filesystem::create_directories(folder);
  for (const scan::WakeArchiveMember& member : scan::builtin_catalogue().wake_members)
    std::ofstream(folder / std::string(member.name)) << "stand-in";
}

// The wake group and its unpacked spotter: everything listening needs.
inline void add_wake_model(const std::filesystem::path& models) {
  add_model_group(models, "wake");
  add_spotter_files(models);
}

// A connected microphone chosen by the user, so that helpers that record are
// started with MORVEL_INPUT set to its name.
inline void choose_microphone(const std::string& id, const std::string& name) {
  SoundState& state = sound_state();
  std::lock_guard lock(state.lock);
  state.sound = platform::sound::Sound{.inputs = {{.id = id, .name = name}}, .outputs = {}};
  state.chosen_input = id;
}

}  // namespace morvel::agent::testing
