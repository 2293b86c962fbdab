// The parameter records of the client methods, and their readers.
//
// Each method that takes parameters reads its request's `params` into one
// fixed record, from an object ({"id": 7}) or an array ([7]) whose elements
// are the fields in declaration order. A reading failure is one line of text
// that clients see after "<method> needs different parameters: ", so its
// shapes are fixed:
//   missing field `id`
//   invalid type: string "7", expected i64
//   invalid value: integer `-1`, expected u32
//   invalid length 1, expected struct WithIdAndWidth with 2 elements
//   invalid length 5, expected fewer elements in array
//
// Reading rules shared by every record: object keys are visited in ascending
// byte order and unknown ones skipped; each value is checked as its key is
// met and the first bad one ends the reading; missing required fields are
// reported afterwards, in field order; integers must be written as integers
// (5.0 is a float, never an integer); null fits only optional fields (and
// fields of any JSON kind).
//
//   Result<WithId> r = read_params<WithId>(params);
//   if (!r) reply_error(params_error("photo", r.error().text()));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "proto/message.h"

namespace morvel::proto {

// The photo filter as a client sends it (the `filter` of search and
// timeline). The empty filter asks for no condition.
struct FilterParams {
  std::optional<int64_t> captured_from;     // capturedFrom, seconds since 1970
  std::optional<int64_t> captured_to;       // capturedTo
  std::vector<uint32_t> captured_months;    // capturedMonths; out-of-range months are kept here
  std::optional<int64_t> folder;            // folder id
  std::optional<std::string> colour;        // a colour name or value
  std::optional<float> colour_coverage;     // colourCoverage; any JSON number
  std::optional<bool> has_text;             // hasText
  std::optional<bool> has_faces;            // hasFaces
  std::optional<int64_t> collection;        // collection id
  std::vector<std::string> formats;         // file format names

  bool operator==(const FilterParams&) const = default;
};

struct WithKeyValue {
  std::string key;
  std::string value;
};
struct WithVersion {
  std::string version;
};
struct WithDevices {
  std::optional<std::string> input;
  std::optional<std::string> output;
};
struct WithOn {
  bool on = false;
};
struct FacesParams {
  bool on = false;
  bool forget = false;  // delete the faces found so far when switching off
};
struct VoiceSettingsParams {
  std::optional<bool> listen;
  std::optional<std::vector<std::string>> phrases;
  std::optional<bool> speak;
};
struct WithPhrase {
  std::string phrase;
};
struct WithText {
  std::string text;
};
struct WithId {
  int64_t id = 0;
};
struct WithPath {
  std::string path;
};
struct WithDevice {
  std::string id;  // a cloud device id, a text
};
struct WithQuery {
  std::string query;
};
struct WithName {
  std::string name;
};
struct WithIdAndName {
  int64_t id = 0;
  std::string name;
};
struct WithCollection {
  int64_t id = 0;
  std::vector<int64_t> ids;
};
struct WithKey {
  std::string key;
};
struct WithMerge {
  int64_t from = 0;
  int64_t into = 0;
};
struct WithFace {
  int64_t face = 0;
  int64_t group = 0;
};
struct WithOrder {
  int64_t id = 0;
  std::string order;  // "newest", "oldest" or "own", checked by the handler
};
struct WithMove {
  int64_t id = 0;
  std::vector<int64_t> ids;
  std::string to;  // a position word, see parse_move_position
};
struct WithNewCollection {
  std::string name;
  std::vector<int64_t> ids;
};
struct WithSearch {
  std::string name;
  std::string query;
  Json filter;  // kept exactly as sent
};
struct WithLimit {
  uint64_t limit = 8;
};
struct WithFilter {
  FilterParams filter;
};
struct WithBundle {
  std::string bundle;
};
struct WithConditions {
  bool on_battery = false;   // onBattery
  bool interacting = false;
};
struct WithBytes {
  uint64_t bytes = 0;
};
struct WithIdAndWidth {
  int64_t id = 0;
  uint32_t width = 0;
};
struct SearchParams {
  std::string query;
  uint64_t limit = 10;
  uint64_t offset = 0;
  FilterParams filter;
};

// Reads one record from a params value. Defined for every record above
// except FilterParams, which has read_filter.
template <typename Record>
Result<Record> read_params(const Json& params);

// Reads a filter (the value of a `filter` key, or the last element of the
// array form of its outer record).
Result<FilterParams> read_filter(const Json& value);

// "<method> needs different parameters: <failure>".
std::string params_error(std::string_view method, std::string_view failure);

// Where moveInCollection moves photos; words compared byte for byte.
enum class MovePosition : uint8_t { Start = 0, Earlier = 1, Later = 2, End = 3 };
std::optional<MovePosition> parse_move_position(std::string_view word);

// Where a voice search was started from.
enum class VoiceOrigin : uint8_t { None = 0, Box = 1, Wake = 2 };
VoiceOrigin parse_voice_origin(const std::optional<std::string>& from);

// The loose readers, which never fail.
// client: the text `role` of a params object, else "".
std::string read_role(const Json& params);
// voiceStart: the origin named by a text `from` of a params object.
VoiceOrigin read_voice_origin(const Json& params);
// pauseShortcuts: true only when params is an object whose `paused` is true.
bool read_paused(const Json& params);

// How a found value is named in a failure: null, boolean `true`,
// integer `5`, floating point `5.0`, string "x", sequence, map.
std::string describe_found(const Json& value);

}  // namespace morvel::proto
