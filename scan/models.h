// The model catalogue: every model file the agent and its voice helpers use,
// with the name it has in the models folder, where it is fetched from, its
// exact size and its SHA-256, grouped into the six model groups that clients
// fetch and the status reports. Plus the few queries over the models folder
// that tell which of those files are there.
//
//   if (auto faces = model_group("faces"); faces && group_files_present(faces->files, models)) ...
//
// Present always means: the folder joined with the catalogue name is a
// regular file after following links. A missing file, one that cannot be
// looked at and a directory of that name all count as absent; size and
// digest are never looked at here (installation checks those).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morvel::scan {

// Hosts the catalogue files are fetched from. The application's own model
// server carries the files built for it; the others are where each file's
// publisher serves it.
inline constexpr std::string_view kModelServer = "https://models.morvel.app";
inline constexpr std::string_view kModelHub = "https://huggingface.co";
inline constexpr std::string_view kRawSourceHost = "https://raw.githubusercontent.com";
inline constexpr std::string_view kReleaseHost = "https://github.com";

// One catalogue entry.
struct ModelFile {
  std::string_view name;    // file name in the models folder
  std::string_view host;    // one of the hosts above
  std::string_view path;    // path on that host, beginning with "/"
  std::string_view sha256;  // digest of the whole file, 64 lowercase hex digits
  uint64_t size;            // exact length in bytes
};

// The HTTPS address the file is fetched from: its host followed by its path.
std::string source_url(const ModelFile& file);

struct ModelGroup {
  std::string_view name;  // also the group's id in the client protocol
  std::span<const ModelFile> files;  // a contiguous run of the catalogue
  bool needs_runtime;     // fetching is refused while the inference runtime is absent
};

// One file of the keyword spotter's archive that is unpacked beside it.
struct WakeArchiveMember {
  std::string_view name;    // last component of its path in the archive
  std::string_view sha256;  // digest of the unpacked file, 64 lowercase hex digits
  uint64_t size;            // exact length in bytes; an entry longer than this is abandoned
};

// Everything installation and unpacking read of the catalogue, in one
// record, so that tests can hand them a catalogue of their own (their own
// sizes, digests and addresses) in place of the built-in one.
struct ModelCatalogue {
  std::span<const ModelFile> files;                 // every entry, group after group
  std::span<const ModelGroup> groups;               // each a run of `files`
  const ModelFile* wake_archive = nullptr;          // the keyword spotter's archive, one of `files`
  std::span<const WakeArchiveMember> wake_members;  // what is unpacked from it

  // The group of exactly that name, or null.
  const ModelGroup* group(std::string_view name) const;
};

// The catalogue compiled into the agent.
const ModelCatalogue& builtin_catalogue();

// The 16 entries, group after group: "content", "text", "voice", "wake",
// "speech", "faces". "silero-vad.onnx" is an entry of both "voice" and
// "wake" and counts in each.
std::span<const ModelFile> model_catalogue();
// The six groups in that order.
std::span<const ModelGroup> model_groups();

// The group whose name is exactly `name` (byte for byte, no case folding);
// null for any other text. The group lives as long as the program.
const ModelGroup* model_group(std::string_view name);

// File names the loaders and voice control open.
inline constexpr std::string_view kImageModel = "siglip2-b32-256-vision-int8.onnx";
inline constexpr std::string_view kContentTextModel = "siglip2-b32-256-text-int8.onnx";
inline constexpr std::string_view kVoiceModelName = "whisper-base-en-q8.bin";

// Model files of earlier releases; start-up deletes them from the models folder.
inline constexpr std::array<std::string_view, 5> RETIRED = {
    "scrfd-10g-detect.onnx", "arcface-w600k-r50.onnx", "clip-vit-b32-vision-int8.onnx",
    "clip-vit-b32-text-int8.onnx", "clip-tokenizer.json",
};

// Stored with every face: names the detector "yunet-2023mar.onnx" and the
// embedder "facenet-vggface2.onnx" as a pair. A change to either file needs
// a new value, since faces of different pairs cannot be compared.
inline constexpr int64_t ACTIVE_FACE_MODEL = 1;

// True when every file of the list is present (stops at the first absent
// one); an empty list gives true.
bool group_files_present(std::span<const ModelFile> files, const std::filesystem::path& models);

// Sum of the catalogue sizes of the files that are not present. A partly
// written file does not count less: the size comes from the catalogue.
uint64_t group_bytes_missing(std::span<const ModelFile> files, const std::filesystem::path& models);

// The folder joined with the name when that file is present, else none. A
// file is present only as a regular file of this account's that no other
// account can write, reached through folders of its own without a link
// below `models`; anything else there is passed over, with a warning once.
std::optional<std::filesystem::path> existing_model_path(const std::filesystem::path& models,
                                                         std::string_view name);

// Walks `files` from `*next` and returns the first entry not present at the
// moment it is reached, leaving `*next` just past it; none, with `*next` at
// the end, when every remaining file is present. A file listed twice is
// yielded once per entry.
const ModelFile* next_missing_model_file(std::span<const ModelFile> files, const std::filesystem::path& models,
                                         size_t* next);

// False when `archive` is not a regular file (or cannot be looked at);
// otherwise true when any catalogue entry is not present in `models`.
bool models_incomplete(const std::filesystem::path& archive, const std::filesystem::path& models,
                       const ModelCatalogue& catalogue = builtin_catalogue());

// The SHA-256 of the whole file as 64 lowercase hex digits, read in pieces
// of 8,192 bytes. Errors: "opening {path}" or "reading {path}", each caused
// by the system's error.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace morvel::scan
