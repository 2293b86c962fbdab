/*
 * Reads the members of one JSON object into typed values, failing with texts in a fixed form such
 * as "missing field `k`" or "invalid type: …, expected …". ObjectReader::open checks that the
 * value is an object and keeps a pointer to it. Each accessor looks its key up through find and
 * hands the member to a read_ helper, which checks the JSON kind and range. Required accessors
 * fail when the key is absent, while optional ones give nullopt for an absent or null member.
 * Calling only makes a read strict by rejecting any member not listed.
 */
#include "cloud/json_read.h"

#include <limits>

#include "proto/params.h"

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;

std::unexpected<Error> invalid_type(const Json& found, std::string_view wanted) {
  return fail("invalid type: " + proto::describe_found(found) + ", expected " + std::string(wanted));
}

template <typename N>
std::unexpected<Error> invalid_value(N found, std::string_view wanted) {
  return fail("invalid value: integer `" + std::to_string(found) + "`, expected " + std::string(wanted));
}

std::unexpected<Error> missing(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<int64_t> read_i64(const Json& v) {
  // Unsigned is tested first because a JSON unsigned number also counts as an integer. Read as
  // int64_t, 18446744073709551615 would not keep its value, so anything above 9223372036854775807
  // fails as an invalid value instead.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(u, "i64");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

Result<uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A non-negative signed integer converts unchanged, while -5 fails with "invalid value: integer
  // `-5`, expected u64". Floating-point numbers are neither kind and fall through to the type
  // error.
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0) return invalid_value(n, "u64");
    return static_cast<uint64_t>(n);
  }
  return invalid_type(v, "u64");
}

}  // namespace

Result<ObjectReader> ObjectReader::open(const Json& value, std::string_view what) {
  if (!value.is_object()) return invalid_type(value, what);
  return ObjectReader(value);
}

const Json* ObjectReader::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<void> ObjectReader::only(std::initializer_list<std::string_view> known) const {
  // Members come in the object's own key order, so the unknown key reported is the first in that
  // order, while the expected list keeps the order of known. With known {a, b} and a member x the
  // text is "unknown field `x`, expected one of `a`, `b`".
  for (const auto& [key, value] : object_->items()) {
    bool listed = false;
    for (std::string_view k : known) listed = listed || k == key;
    if (listed) continue;
    std::string expected;
    for (std::string_view k : known) {
      expected += expected.empty() ? "`" : ", `";
      expected.append(k).append("`");
    }
    return fail("unknown field `" + key + "`, expected one of " + expected);
  }
  return {};
}

Result<std::string> ObjectReader::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  return read_text(*v);
}

Result<std::optional<std::string>> ObjectReader::optional_text(std::string_view key) const {
  const Json* v = find(key);
  // A null member is taken as absent, but any other non-string value still fails.
  if (!v || v->is_null()) return std::nullopt;
  MORVEL_TRY(std::string text, read_text(*v));
  return text;
}

Result<int64_t> ObjectReader::i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  return read_i64(*v);
}

Result<std::optional<int64_t>> ObjectReader::optional_i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  MORVEL_TRY(int64_t n, read_i64(*v));
  return n;
}

Result<std::optional<uint64_t>> ObjectReader::optional_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  MORVEL_TRY(uint64_t n, read_u64(*v));
  return n;
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return v->get<bool>();
}

Result<std::vector<std::string>> ObjectReader::texts(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  MORVEL_TRY_VOID(check_sequence(*v));
  std::vector<std::string> out;
  // An empty array gives an empty vector; the first non-string item fails the whole read and no
  // partial list is returned.
  for (const Json& item : *v) {
    MORVEL_TRY(std::string text, read_text(item));
    out.push_back(std::move(text));
  }
  return out;
}

Result<Json> ObjectReader::any(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  return *v;
}

Result<void> check_sequence(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  return {};
}

}  // namespace morvel::cloud
