/*
 * Turns the protocol's records into JSON, either as Json values or as raw text appended to a
 * caller's string. Photos, face boxes, the indexing status and spoken commands are built as Json
 * objects, and the writer settles their key order. The enrolment record and text lists are written
 * directly as text. photo_json is the building block: face_json and photos_to_json reuse it, and
 * face_json needs the PhotoMap that photos_by_id builds so a face can carry its whole photo. The
 * list encoders wrap each element in turn, and debug_text gives the log form of the two report
 * records.
 */
#include "proto/results.h"

namespace morvel::proto {
namespace {

// Maps an empty optional to JSON null and otherwise wraps the value, so absent fields appear as
// null keys rather than being dropped.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Json(*value);
}

}  // namespace

std::string_view match_reason_name(MatchReason reason) {
  static constexpr std::string_view kNames[] = {"content", "text",   "tag",  "face",
                                                "place",   "colour", "name", "memory"};
  // The enum value indexes the table directly, so the table's order must match the order of the
  // enum's values.
  return kNames[static_cast<std::size_t>(reason)];
}

std::pair<std::optional<int64_t>, std::optional<int64_t>> shown_size(
    std::optional<int64_t> width, std::optional<int64_t> height, std::optional<int64_t> orientation) {
  // All three values must be known. With 4000 by 3000 and orientation 6 this yields 3000 by 4000,
  // while orientation 3 or a missing height leaves the pair as given.
  if (width && height && orientation && *orientation >= 5 && *orientation <= 8)
    return {height, width};
  return {width, height};
}

Json photo_json(const Photo& photo) {
  Json out = Json::object();
  out["id"] = photo.id;
  out["path"] = photo.path;
  out["name"] = photo.name;
  out["sizeBytes"] = photo.size_bytes;
  out["hash"] = optional_json(photo.hash);
  out["capturedAt"] = optional_json(photo.captured_at);
  out["capturedSource"] = optional_json(photo.captured_source);
  out["width"] = optional_json(photo.width);
  out["height"] = optional_json(photo.height);
  // The reasons keep their search order and are not sorted: Memory, Content, Colour stays memory,
  // content, colour.
  out["why"] = names_to_json(photo.why);
  out["score"] = json_f32(photo.score);
  return out;
}

PhotoMap photos_by_id(std::vector<Photo> photos) {
  PhotoMap map;
  for (Photo& photo : photos) {
    // The key is taken before the photo is moved into the map.
    int64_t id = photo.id;
    map.insert_or_assign(id, std::move(photo));
  }
  return map;
}

std::optional<Json> face_json(const FaceBox& face, const PhotoMap& photos) {
  auto it = photos.find(face.photo_id);
  // A face whose photo id has no entry yields nothing, rather than a record without its photo.
  if (it == photos.end()) return std::nullopt;
  Json out = Json::object();
  out["face"] = face.face_id;
  // The whole photo record is nested here, not just its id.
  out["photo"] = photo_json(it->second);
  out["left"] = json_f64(face.left);
  out["top"] = json_f64(face.top);
  out["width"] = json_f64(face.width);
  out["height"] = json_f64(face.height);
  return out;
}

Json indexing_status_json(const agent::IndexingStatus& s) {
  Json models = Json::array();
  for (const agent::ModelStatus& m : s.models) {
    // Each model group becomes one object, in the order the status lists them.
    models.push_back(Json{{"id", m.id},
                          {"present", m.present},
                          {"outstanding", m.outstanding},
                          {"bytes", m.bytes},
                          {"fetching", m.fetching}});
  }
  // Keys are set here in field order, but the written text orders them by byte, so "canRunModels"
  // comes out first.
  Json out = Json::object();
  out["total"] = s.total;
  out["indexed"] = s.indexed;
  out["texted"] = s.texted;
  out["faced"] = s.faced;
  out["embedded"] = s.embedded;
  out["failed"] = s.failed;
  out["fraction"] = json_f32(s.fraction);
  out["complete"] = s.complete;
  out["phase"] = s.phase;
  out["paused"] = s.paused;
  out["pace"] = s.pace;
  out["canSearchByContent"] = s.can_search_by_content;
  out["models"] = std::move(models);
  out["canRunModels"] = s.can_run_models;
  out["installingModels"] = s.installing_models;
  out["facesOn"] = s.faces_on;
  // The cleanup value is already a Json and is copied through as it is.
  out["cleanup"] = s.cleanup;
  return out;
}

Json spoken_command_json(const agent::SpokenCommand& command) {
  using Kind = agent::SpokenCommand::Kind;
  switch (command.kind) {
    // Only the kinds that carry a payload put the text out, each under its own key; the other
    // three ignore it.
    case Kind::Search: return Json{{"kind", "search"}, {"query", command.text}};
    case Kind::FilterDate: return Json{{"kind", "filterDate"}, {"when", command.text}};
    case Kind::Open: return Json{{"kind", "open"}, {"view", command.text}};
    case Kind::OpenSettings: return Json{{"kind", "openSettings"}};
    case Kind::StopListening: return Json{{"kind", "stopListening"}};
    case Kind::StopSpeaking: return Json{{"kind", "stopSpeaking"}};
  }
  // Reached only for a kind value outside the listed cases, which is then written as a search with
  // the text as its query.
  return Json{{"kind", "search"}, {"query", command.text}};
}

void write_text_list(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A comma goes before every element but the first, so an empty list gives [].
    if (i) out += ',';
    // Each text goes through the JSON string writer, so quotes and other special characters are
    // escaped.
    write_json_string(out, texts[i]);
  }
  out += ']';
}

void enrolment_json(const agent::Enrolled& enrolled, std::string& out) {
  // This text bypasses the Json writer, so the keys are written by hand in byte order, pieces
  // before spellings.
  out += "{\"pieces\":";
  write_text_list(enrolled.pieces, out);
  out += ",\"spellings\":";
  write_text_list(enrolled.spellings, out);
  out += '}';
}

Json to_json_array(const std::vector<Json>& values) {
  Json out = Json::array();
  for (const Json& v : values) out.push_back(v);
  return out;
}

Json texts_to_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

Json photos_to_json(const std::vector<Photo>& photos) {
  Json out = Json::array();
  for (const Photo& p : photos) out.push_back(photo_json(p));
  return out;
}

Json names_to_json(const std::vector<MatchReason>& reasons) {
  Json out = Json::array();
  for (MatchReason r : reasons) out.push_back(match_reason_name(r));
  return out;
}

Json pairs_to_json(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  Json out = Json::array();
  // Each pair becomes a two-element array, e.g. (19000, 3) gives [19000,3].
  for (const auto& [a, b] : pairs) out.push_back(Json::array({a, b}));
  return out;
}

Json numbers_to_json(const std::vector<uint32_t>& numbers) {
  Json out = Json::array();
  for (uint32_t n : numbers) out.push_back(n);
  return out;
}

// Copies the view into an owned string for the Json value.
Json text_to_json(std::string_view text) { return Json(std::string(text)); }

std::string debug_text(const agent::WalkReport& r) {
  // Fields follow the struct's own order rather than byte order.
  return "Report { added: " + std::to_string(r.added) + ", unchanged: " + std::to_string(r.unchanged) +
         ", modified: " + std::to_string(r.modified) + ", moved: " + std::to_string(r.moved) +
         ", removed: " + std::to_string(r.removed) + ", placeholders: " +
         std::to_string(r.placeholders) + ", unreadable: " + std::to_string(r.unreadable) + " }";
}

std::string debug_text(const agent::PassReport& r) {
  return "Report { done: " + std::to_string(r.done) + ", failed: " + std::to_string(r.failed) + " }";
}

}  // namespace morvel::proto
