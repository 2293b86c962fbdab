// The keyword spotter's model files. They are published as one bzip2 tar
// archive (a catalogue file of the group "wake"); the wake helper expects
// the five files unpacked in "kws-gigaspeech-3.3M" in the models folder.
// Voice control calls `unpack_wake_model` each time before it starts the
// wake helper (to listen, to enrol or to check a phrase), once it has seen
// that the group "wake" is present.
//
//   Result<std::filesystem::path> spotter = unpack_wake_model(models);
//   if (!spotter) tell the client, and do not start the helper;
#pragma once

#include <filesystem>

#include "core/error.h"
#include "scan/models.h"

namespace morvel::scan {

inline constexpr std::string_view kWakeModelFolder = "kws-gigaspeech-3.3M";

// Gives the spotter folder once all five members are regular files in it
// (their digests are not checked again). Otherwise it unpacks every member
// the archive holds into the folder, each under a part name of its own,
// checked against its size and SHA-256, then renamed. Errors, with nothing
// logged: "{archive} has not been downloaded", "creating {folder}", the
// archive's or the system's own text, "{name} is {n} bytes, expected {n}",
// "{name} in the wake model hashed to {found}, expected {wanted}", "the wake
// model archive held {n} of the 5 files it should". Members placed before a
// failure stay; a failed member leaves no file behind.
//
// Safe from any thread: callers in one process unpack one at a time, and a
// caller that waited finds the folder complete.
Result<std::filesystem::path> unpack_wake_model(const std::filesystem::path& models,
                                                const ModelCatalogue& catalogue = builtin_catalogue());

}  // namespace morvel::scan
