/*
 * Decodes one request line after a single parse that keeps the top-level members in line order,
 * with their byte positions. read_request parses, records the declared client role, then hands
 * objects to decode_object and arrays to decode_array; any other value fails at once. Each
 * decoding failure goes through stop_at, which words the message with its position, wraps it as
 * the cause of "unreadable request" and fills RequestFailure. out.request is set only when
 * decoding succeeds, and for a failed object the last integer id is kept so the caller can answer
 * it.
 */
#include "proto/request.h"

#include <utility>
#include <vector>

#include "proto/json_line.h"
#include "proto/params.h"

namespace morvel::proto {
namespace {

// Fills `out` with a decoding failure at `column`.
void stop_at(RequestRead& out, std::string kind, std::string message, std::size_t line, std::size_t column) {
  message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  out.request = fail_with(Error(std::move(message)), "unreadable request");
  out.failure.kind = std::move(kind);
  out.failure.line = line;
  out.failure.column = column;
}

// The member the object keeps for `key` (the last one), or null.
const JsonMember* last_member(const std::vector<JsonMember>& members, std::string_view key) {
  // Scanning from the end picks the last of repeated keys. For
  // {"method":"client",...,"method":"status"} that is "status", so the role and the reply id
  // follow the last value whatever RepeatedKeys says.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

std::optional<std::string> role_of(const Json& method, const Json* params) {
  // Any method other than exactly "client", or params that are not an object, yield no role; a
  // non-text role such as 5 yields none either.
  if (!method.is_string() || method.get_ref<const std::string&>() != "client" || !params || !params->is_object())
    return std::nullopt;
  auto role = params->find("role");
  if (role == params->end() || !role->is_string()) return std::nullopt;
  return role->get<std::string>();
}

// The role a "client" request declares, in either form, whatever else is
// wrong with the line.
std::optional<std::string> declared_role(const JsonLine& line) {
  if (line.value.is_object()) {
    const JsonMember* method = last_member(line.members, "method");
    const JsonMember* params = last_member(line.members, "params");
    return method ? role_of(method->value, params ? &params->value : nullptr) : std::nullopt;
  }
  // The array form declares a role only with all three elements, since the role lives in params;
  // [1,"client"] declares none.
  if (line.value.is_array() && line.members.size() == 3) {
    return role_of(line.members[1].value, &line.members[2].value);
  }
  return std::nullopt;
}

// An id, or why the value is none.
std::optional<std::string> id_problem(const Json& value, int64_t& id) {
  // id is written only on success. On failure, an unsigned integer can only have failed by being
  // above INT64_MAX, so it is worded as an invalid value; every other kind is an invalid type.
  if (auto read = request_id(value)) {
    id = *read;
    return std::nullopt;
  }
  if (value.is_number_unsigned()) return "invalid value: " + describe_found(value) + ", expected i64";
  return "invalid type: " + describe_found(value) + ", expected i64";
}

std::optional<std::string> method_problem(Json& value, std::string& method) {
  if (!value.is_string()) return "invalid type: " + describe_found(value) + ", expected a string";
  // The text is moved out of the parsed member, and no later step reads a method value from the
  // line.
  method = std::move(value.get_ref<std::string&>());
  return std::nullopt;
}

void decode_object(JsonLine& line, RepeatedKeys repeated, RequestRead& out) {
  Request request;
  bool have_id = false, have_method = false, have_params = false;
  const bool refuse = repeated == RepeatedKeys::Refused;
  // Members are visited in line order, unlike the byte order used inside params, and each value is
  // checked when met, so a bad first id fails before its repeat is noticed. A repeat is reported
  // at the end of its key and a bad value at the end of the value. With LastWins a later value
  // overwrites the earlier one, and other keys are skipped.
  for (JsonMember& m : line.members) {
    if (m.key == "id") {
      if (have_id && refuse) return stop_at(out, "Data", "duplicate field `id`", 1, m.key_end);
      if (auto problem = id_problem(m.value, request.id)) return stop_at(out, "Data", *problem, 1, m.value_end);
      have_id = true;
    } else if (m.key == "method") {
      if (have_method && refuse) return stop_at(out, "Data", "duplicate field `method`", 1, m.key_end);
      if (auto problem = method_problem(m.value, request.method))
        return stop_at(out, "Data", *problem, 1, m.value_end);
      have_method = true;
    } else if (m.key == "params") {
      if (have_params && refuse) return stop_at(out, "Data", "duplicate field `params`", 1, m.key_end);
      request.params = std::move(m.value);
      have_params = true;
    }
  }
  // id is checked before method, both at the closing brace: {"id":4} fails at column 8. An absent
  // params stays null.
  if (!have_id) return stop_at(out, "Data", "missing field `id`", 1, line.close);
  if (!have_method) return stop_at(out, "Data", "missing field `method`", 1, line.close);
  out.request = std::move(request);
}

void decode_array(JsonLine& line, RequestRead& out) {
  auto& items = line.members;
  // Too many elements are reported at the end of the fourth before any element is checked, as with
  // [1,"a",null,4] at column 13.
  if (items.size() > 3) {
    return stop_at(out, "Data",
                   "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array", 1,
                   items[3].value_end);
  }
  Request request;
  if (!items.empty()) {
    if (auto problem = id_problem(items[0].value, request.id)) return stop_at(out, "Data", *problem, 1, items[0].value_end);
  }
  // The elements present are checked before the length, so a lone bad id is reported instead of
  // the short array.
  if (items.size() > 1) {
    if (auto problem = method_problem(items[1].value, request.method))
      return stop_at(out, "Data", *problem, 1, items[1].value_end);
  }
  // An empty or one-element array fails at the closing bracket: [1] fails at column 3.
  if (items.size() < 2) {
    return stop_at(out, "Data",
                   "invalid length " + std::to_string(items.size()) + ", expected struct Request with 3 elements", 1,
                   line.close);
  }
  // A two-element array leaves params null.
  if (items.size() == 3) request.params = std::move(items[2].value);
  out.request = std::move(request);
}

}  // namespace

std::optional<int64_t> request_id(const Json& value) {
  // Unsigned values above INT64_MAX, such as 9223372036854775808, give no id; floats such as 1.0
  // fail both checks and give none either.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

RequestRead read_request(std::string_view text, RepeatedKeys repeated) {
  RequestRead out;
  JsonStop stop;
  auto parsed = parse_json_line_members(text, &stop);
  if (!parsed) {
    // The parse failure's text carries its own position.
    out.request = fail_with(std::move(parsed.error()), "unreadable request");
    // Eof marks a line that ended mid-value, such as one cut after "method":. reply_id stays empty
    // because nothing was decoded.
    out.failure.kind = stop.eof ? "Eof" : "Syntax";
    out.failure.line = stop.line;
    out.failure.column = stop.column;
    return out;
  }
  JsonLine& line = *parsed;
  // The role is taken before decoding, so a line that then fails, such as one with id "x", still
  // declares it.
  out.declared_role = declared_role(line);
  if (line.value.is_object()) {
    decode_object(line, repeated, out);
    if (!out.request) {
      // Only objects get a reply id, taken from the last id member and only if it is an in-range
      // integer; arrays and non-integer ids are not answered.
      if (const JsonMember* id = last_member(line.members, "id")) out.failure.reply_id = request_id(id->value);
    }
    return out;
  }
  if (line.value.is_array()) {
    decode_array(line, out);
    return out;
  }
  // The column is the end of the value with trailing whitespace trimmed, e.g. 8 for "status"
  // written with its quotes.
  const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
  stop_at(out, "Data", "invalid type: " + describe_found(line.value) + ", expected struct Request", 1, end);
  return out;
}

}  // namespace morvel::proto
