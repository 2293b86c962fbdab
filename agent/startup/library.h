// The second stage of serving: everything between the claim on the library
// and the first service, in the fixed order start-up needs. The decode
// helper is probed, the runtime folder chosen, retired models removed, the
// library key unlocked, the index prepared with it and opened (creating and
// migrating it), and what the services start from is read from it.
//
//   MORVEL_TRY(PreparedLibrary library, prepare_library(options));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/startup/options.h"
#include "agent/voice/voice.h"
#include "core/error.h"
#include "vault/key_slots.h"

namespace morvel::agent {

// What the services start from.
struct PreparedLibrary {
  vault::Key32 thumbnail_key{};     // published in the "vault" event
  std::vector<std::string> names;  // the people's names, scrubbed from logs and published in "logNames"
  VoiceSettings voice_settings;
};

// Runs on the main thread before any other thread uses SQLite. Fails with
// what stops start-up: the library key (as "unlocking the library key"),
// the index's preparation or its opening.
Result<PreparedLibrary> prepare_library(const AgentOptions& options);

// A start that fails for want of room on the index's disk says which disk:
// the error with the index's folder named when SQLite's says the disk is
// full, or is a "disk I/O error" with almost no room left there.
Error name_full_index_disk(Error error, const std::filesystem::path& index);

// The five model files older versions kept in the models folder.
inline constexpr std::string_view kRetiredModels[] = {
    "scrfd-10g-detect.onnx", "arcface-w600k-r50.onnx", "clip-vit-b32-vision-int8.onnx",
    "clip-vit-b32-text-int8.onnx", "clip-tokenizer.json"};

// Removes those of them that are regular files in the models folder; a
// removal that fails is logged and the others are still tried. Gives how many
// were removed.
int remove_retired_models(const std::string& models);

}  // namespace morvel::agent
