/*
 * Parses JSON text while a parse callback keeps, for each object still open, the keys it has
 * given, so a key repeated within one object rejects the whole text; a second function reads an
 * array of strings.
 */
#include "agent/voice/strict_json.h"

#include <algorithm>

namespace morvel::agent {

using proto::Json;

std::optional<Json> parse_strict_json(std::string_view text) {
  // A stack of key lists, one per open object: {"a":1,"b":{"a":2}} passes because the inner "a"
  // lands in its own list.
  std::vector<std::vector<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end: open_objects.pop_back(); break;
      case Json::parse_event_t::key: {
        auto& keys = open_objects.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::ranges::find(keys, key) != keys.end()) repeated = true;
        keys.push_back(key);
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text, watch);
    if (repeated) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> json_text_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace morvel::agent
