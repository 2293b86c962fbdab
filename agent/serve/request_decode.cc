/*
 * Decodes one request line into an id, a method and params, reporting failures as a DecodeError
 * with a kind, a message and a line and column. The line is first parsed whole by parse_json_line.
 * Only once it is known to be valid JSON does a hand scanner walk the raw text again, finding each
 * top-level member's key, value text and end columns, which the parsed tree does not give. An
 * object needs `id` and `method` at most once each, with `params` optional and other keys ignored.
 * An array is read by position as id, method, optional params, and any other value is a type
 * error.
 */
#include "agent/serve/request_decode.h"

#include <optional>
#include <vector>

namespace morvel::agent {

namespace {

using proto::Json;

DecodeError data_error(std::string message, std::size_t column) {
  // The line number is always 1 because a request is a single line.
  return DecodeError{"Data", std::move(message), 1, column};
}

// The message and position of a parse failure of `parse_json_line`, whose text
// ends in " at line L column C".
DecodeError syntax_error(const std::string& text) {
  DecodeError e{"Syntax", text, 1, 0};
  auto at = text.rfind(" at line ");
  if (at != std::string::npos) {
    e.message = text.substr(0, at);
    std::size_t col = text.find(" column ", at);
    if (col != std::string::npos) {
      // 9 and 8 are the lengths of " at line " and " column ".
      e.line = std::stoul(text.substr(at + 9, col - at - 9));
      e.column = std::stoul(text.substr(col + 8));
    }
  }
  if (e.message.starts_with("EOF")) e.kind = "Eof";
  return e;
}

// How the decoder names a value it did not expect.
std::string unexpected(const Json& v, std::string_view raw) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + std::string(raw) + "`";
    case Json::value_t::number_float: return "floating point `" + std::string(raw) + "`";
    // The raw text of a string keeps its quotes and escapes.
    case Json::value_t::string: return "string " + std::string(raw);
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// One member of the top-level object: its key and where its parts lie.
struct Member {
  std::string key;
  std::size_t key_end = 0;  // 1-based column of the key's closing quote
  std::string_view raw;     // the value's text
  std::size_t value_end = 0;  // 1-based column of the value's last byte
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_string(std::string_view s, std::size_t i) {  // i at the opening quote
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One depth counter covers both bracket kinds, which is enough because the line is already
    // valid JSON. Strings are skipped whole, so brackets inside them do not count.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Splits a line already known to hold one valid JSON object or array into its
// top-level parts; `close` gets the 1-based column of the closing bracket.
std::vector<Member> top_level(std::string_view s, std::size_t& close, bool object) {
  std::vector<Member> out;
  std::size_t i = 0;
  while (is_ws(s[i])) ++i;
  ++i;  // the opening bracket
  for (;;) {
    while (i < s.size() && (is_ws(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size() || s[i] == '}' || s[i] == ']') break;
    Member m;
    if (object) {
      // `k` is the index just past the closing quote, which equals the quote's 1-based column.
      std::size_t k = skip_string(s, i);
      auto key = proto::parse_json_line(s.substr(i, k - i));
      // Parsing the key's text on its own undoes its escapes.
      m.key = key && key->is_string() ? key->get<std::string>() : std::string();
      m.key_end = k;
      i = k;
      while (i < s.size() && (is_ws(s[i]) || s[i] == ':')) ++i;
    }
    std::size_t end = skip_value(s, i);
    m.raw = s.substr(i, end - i);
    // A one-past 0-based index equals the 1-based column of the last byte. In {"id":12} the value
    // spans indices 6 to 7, end is 8 (the column of '2'), and `close` becomes 9, the column of
    // '}'.
    m.value_end = end;
    out.push_back(std::move(m));
    i = end;
  }
  close = i + 1;
  return out;
}

std::optional<DecodeError> read_id(const Member& m, int64_t& id) {
  auto v = proto::parse_json_line(m.raw);
  if (!v) return data_error("invalid type: map, expected i64", m.value_end);
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // An unsigned value above the int64 range, such as 9223372036854775808, is rejected with its
    // raw text.
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return data_error("invalid value: integer `" + std::string(m.raw) + "`, expected i64", m.value_end);
    }
    id = static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    id = v->get<int64_t>();
    return std::nullopt;
  }
  return data_error("invalid type: " + unexpected(*v, m.raw) + ", expected i64", m.value_end);
}

std::optional<DecodeError> read_method(const Member& m, std::string& method) {
  auto v = proto::parse_json_line(m.raw);
  if (v && v->is_string()) {
    method = v->get<std::string>();
    return std::nullopt;
  }
  return data_error("invalid type: " + (v ? unexpected(*v, m.raw) : "map") + ", expected a string",
                    m.value_end);
}

}  // namespace

std::expected<proto::Request, DecodeError> decode_request(std::string_view line) {
  auto parsed = proto::parse_json_line(line);
  if (!parsed) return std::unexpected(syntax_error(parsed.error().text()));

  proto::Request request;
  std::size_t close = 0;
  if (parsed->is_object()) {
    bool have_id = false, have_method = false, have_params = false;
    // Each key's duplicate check runs before its value is read, so a second `id` fails at its key
    // even when the first was valid.
    for (const Member& m : top_level(line, close, true)) {
      if (m.key == "id") {
        if (have_id) return std::unexpected(data_error("duplicate field `id`", m.key_end));
        if (auto e = read_id(m, request.id)) return std::unexpected(*e);
        have_id = true;
      } else if (m.key == "method") {
        if (have_method) return std::unexpected(data_error("duplicate field `method`", m.key_end));
        if (auto e = read_method(m, request.method)) return std::unexpected(*e);
        have_method = true;
      } else if (m.key == "params") {
        if (have_params) return std::unexpected(data_error("duplicate field `params`", m.key_end));
        auto v = proto::parse_json_line(m.raw);
        // Params text that does not parse on its own becomes a null Json.
        request.params = v ? *v : Json();
        have_params = true;
      }
    }
    // A missing field is reported at the closing brace's column.
    if (!have_id) return std::unexpected(data_error("missing field `id`", close));
    if (!have_method) return std::unexpected(data_error("missing field `method`", close));
    return request;
  }
  if (parsed->is_array()) {
    auto items = top_level(line, close, false);
    // A fourth element fails at its own end column, before any element is read.
    if (items.size() > 3) {
      return std::unexpected(data_error("invalid length " + std::to_string(items.size()) +
                                            ", expected fewer elements in array",
                                        items[3].value_end));
    }
    if (!items.empty()) {
      // The id and method types are checked before the length, so a one-element array with a bad
      // id reports the id first.
      if (auto e = read_id(items[0], request.id)) return std::unexpected(*e);
    }
    if (items.size() > 1) {
      if (auto e = read_method(items[1], request.method)) return std::unexpected(*e);
    }
    // For example, [7] gives "invalid length 1, expected struct Request with 3 elements" at the
    // bracket's column.
    if (items.size() < 2) {
      return std::unexpected(data_error("invalid length " + std::to_string(items.size()) +
                                            ", expected struct Request with 3 elements",
                                        close));
    }
    if (items.size() == 3) {
      auto v = proto::parse_json_line(items[2].raw);
      request.params = v ? *v : Json();
    }
    return request;
  }
  // The column is that of the last non-space byte. For example, "42  " gives "invalid type:
  // integer `42`, expected struct Request" at column 2.
  std::size_t end = line.find_last_not_of(" \t\r\n");
  return std::unexpected(data_error(
      "invalid type: " + unexpected(*parsed, line.substr(0, end + 1)) + ", expected struct Request",
      end + 1));
}

}  // namespace morvel::agent
