// The JSON of the records that replies and events share: photos, faces, the
// indexing status, spoken commands, enrolled phrases, the account and sync
// status, the list encoders, and the text forms three records take in logs.
//
// Every record is an object whose keys come out in ascending byte order
// (the JSON writer orders them); optional fields are written as null, never
// left out; floating-point fields are written as floats (1.0), a 32-bit one
// widened to 64 bits first, and as null when not finite. Building a record
// cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "proto/message.h"
#include "agent/index/records.h"
#include "agent/voice/records.h"
#include "cloud/status.h"
#include "search/types.h"

namespace morvel::proto {

// Why a photo matched a search, by the name clients see: "content", "text",
// "tag", "face", "place", "colour", "name", "memory".
using search::MatchReason;
std::string_view match_reason_name(MatchReason reason);

// A photo as a client sees it; width and height as the photo is shown.
struct Photo {
  int64_t id = 0;
  std::string path;
  std::string name;
  int64_t size_bytes = 0;
  std::optional<std::string> hash;  // 64 lower-case hex characters
  std::optional<int64_t> captured_at;
  std::optional<std::string> captured_source;  // "exif" or "mtime"
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::vector<MatchReason> why;  // empty outside a search
  float score = 0;               // 0 outside a search
};

// The size as the photo is shown: when both sides are known and the EXIF
// orientation turns the picture a quarter (5 to 8), width and height swap.
std::pair<std::optional<int64_t>, std::optional<int64_t>> shown_size(
    std::optional<int64_t> width, std::optional<int64_t> height, std::optional<int64_t> orientation);

using PhotoMap = std::unordered_map<int64_t, Photo>;

Json photo_json(const Photo& photo);
// Photos by id; of two photos with one id the later wins.
PhotoMap photos_by_id(std::vector<Photo> photos);

// One face with its box as fractions of the photo.
struct FaceBox {
  int64_t face_id = 0;
  int64_t photo_id = 0;
  double left = 0, top = 0, width = 0, height = 0;
};
// The face record, or nothing when its photo is not in the map (a photo that
// has left the index): lists of faces leave such faces out.
std::optional<Json> face_json(const FaceBox& face, const PhotoMap& photos);

Json indexing_status_json(const agent::IndexingStatus& status);
Json spoken_command_json(const agent::SpokenCommand& command);

// {"pieces":[...],"spellings":[...]}, appended to `out`.
void enrolment_json(const agent::Enrolled& enrolled, std::string& out);
// ["a","b"], appended to `out`.
void write_text_list(const std::vector<std::string>& texts, std::string& out);

// Lower-case hexadecimal, two characters per byte: the content hashes and keys
// that clients see.
using morvel::hex_encode;

// List encoders: one element per list element, in order.
Json to_json_array(const std::vector<Json>& values);
Json texts_to_json(const std::vector<std::string>& texts);
Json photos_to_json(const std::vector<Photo>& photos);
Json names_to_json(const std::vector<MatchReason>& reasons);
Json pairs_to_json(const std::vector<std::pair<int64_t, int64_t>>& pairs);  // [[a,b],...]
Json numbers_to_json(const std::vector<uint32_t>& numbers);
Json text_to_json(std::string_view text);  // one string, not an array

// The account and sync records of the account and sync methods and events.
Json account_status_json(const cloud::AccountStatus& status);
Json sync_status_json(const cloud::SyncView& view);
std::string_view platform_name(cloud::Platform platform);

// Log forms: "Report { added: 1, unchanged: 2, ... }".
std::string debug_text(const agent::WalkReport& report);
std::string debug_text(const agent::PassReport& report);

}  // namespace morvel::proto
