/*
 * Reads a method's JSON params into typed parameter records and produces one-line failure texts
 * such as "invalid type: ..., expected ...", "missing field `x`" and "invalid length ...". Scalar
 * readers check a value's JSON kind and range, and read_opt and read_list lift them to optional
 * and list readers. Each record's Layout lists Field entries, and each entry's setter reads a
 * value and stores it into one member. read_record accepts either an object keyed by field name or
 * an array in declaration order. read_params and read_filter turn a text failure into a Result,
 * while the role, origin and paused helpers never fail.
 */
#include "proto/params.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <expected>
#include <limits>
#include <span>

#include "core/quote.h"

namespace morvel::proto {
namespace {

// A reading failure is one line of text; it becomes an Error at the edge.
template <typename T>
using Read = std::expected<T, std::string>;
using Failed = std::unexpected<std::string>;

// describe_found renders the offending value. For example, the string "7" read as i64 gives:
// invalid type: string "7", expected i64.
Failed invalid_type(const Json& found, std::string_view wanted) {
  return Failed("invalid type: " + describe_found(found) + ", expected " + std::string(wanted));
}

// Used only for integers of the right kind but out of range. For example, -1 read as u32 gives:
// invalid value: integer `-1`, expected u32.
template <typename N>
Failed invalid_value(N found, std::string_view wanted) {
  return Failed("invalid value: integer `" + std::to_string(found) + "`, expected " +
                std::string(wanted));
}

// ---- values ----

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// The JSON library stores non-negative integers as unsigned, so that branch must bound them by
// INT64_MAX; 9223372036854775808 fails as an invalid value. Floats, even 1.0, pass neither integer
// check and fail as an invalid type.
Read<int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(u, "i64");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

// Unsigned kinds up to `max`, named `wanted` in failures.
Read<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view wanted) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return invalid_value(u, wanted);
    return u;
  }
  // Negative values arrive here. The n < 0 test has to come before the cast, because casting -1
  // would wrap to the u64 maximum and pass the bound for u64.
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max) return invalid_value(n, wanted);
    return static_cast<uint64_t>(n);
  }
  return invalid_type(v, wanted);
}

Read<uint64_t> read_u64(const Json& v) {
  return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
}

// The narrowing cast keeps every bit, because read_unsigned has already bounded the value by the
// u32 maximum.
Read<uint32_t> read_u32(const Json& v) {
  auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!r) return Failed(std::move(r.error()));
  return static_cast<uint32_t>(*r);
}

// Any JSON number, kept as the nearest single-precision value.
Read<float> read_f32(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  double d = v.get<double>();
  if (d > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (d < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Accepts any value, null included, so WithSearch's filter is carried through as sent without
// being checked.
Read<Json> read_any(const Json& v) { return v; }

// Null reads as no value, so in object form an explicit null and an absent key both end as
// nullopt. Any other value must pass Reader.
template <auto Reader>
Read<std::optional<typename decltype(Reader(std::declval<const Json&>()))::value_type>> read_opt(
    const Json& v) {
  if (v.is_null()) return std::nullopt;
  auto r = Reader(v);
  if (!r) return Failed(std::move(r.error()));
  return std::move(*r);
}

// The first bad element fails the whole list with that element's own text; its index is not
// reported.
template <auto Reader>
Read<std::vector<typename decltype(Reader(std::declval<const Json&>()))::value_type>> read_list(
    const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<typename decltype(Reader(v))::value_type> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto r = Reader(item);
    if (!r) return Failed(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Read<FilterParams> read_filter_value(const Json& v);

// ---- records ----

// What a field holds when its key or element is missing.
enum class Missing {
  Fails,     // a required field: "missing field" (object), "invalid length" (array)
  Nothing,   // an optional field: no value in the object form, a failure in the array form
  Default,   // a field with a default: the record's initial value
};

// One record field: its key, what happens when it is absent, and a type-erased setter that reads
// one value and stores it into the record.
template <typename R>
struct Field {
  std::string_view key;
  Missing missing;
  Read<void> (*read)(const Json&, R&);
};

// Member is a pointer to a data member of R. On failure the member keeps its earlier value and the
// failure text passes up unchanged.
template <typename R, auto Member, auto Reader>
Read<void> assign(const Json& v, R& r) {
  auto value = Reader(v);
  if (!value) return Failed(std::move(value.error()));
  r.*Member = std::move(*value);
  return {};
}

#define FIELD(R, key, missing, member, reader) \
  Field<R> { key, Missing::missing, &assign<R, &R::member, reader> }

// Every read starts from a value-initialised record, so fields not given keep the record's
// defaults. In object form unknown keys are ignored, and only absent Fails fields cause an error.
// Because keys are visited in byte order, the first bad key in that order decides the failure
// text.
template <typename R>
Read<R> read_record(const Json& params, std::string_view name, std::span<const Field<R>> fields) {
  R record{};
  if (params.is_object()) {
    std::vector<bool> met(fields.size(), false);
    // The object's map visits keys in ascending byte order.
    for (const auto& [key, value] : params.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A linear scan per key; the records have at most ten fields.
        if (fields[i].key != key) continue;
        auto r = fields[i].read(value, record);
        if (!r) return Failed(std::move(r.error()));
        met[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!met[i] && fields[i].missing == Missing::Fails)
        return Failed("missing field `" + std::string(fields[i].key) + "`");
    }
    return record;
  }
  // Element i fills field i. A missing trailing element is allowed only for Default fields;
  // Nothing fields fail here even though they may be omitted in object form. For example, [1] for
  // WithIdAndWidth gives: invalid length 1, expected struct WithIdAndWidth with 2 elements.
  if (params.is_array()) {
    const std::size_t count = params.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < count) {
        auto r = fields[i].read(params[i], record);
        if (!r) return Failed(std::move(r.error()));
      } else if (fields[i].missing != Missing::Default) {
        return Failed("invalid length " + std::to_string(count) + ", expected struct " +
                      std::string(name) + " with " + std::to_string(fields.size()) +
                      (fields.size() == 1 ? " element" : " elements"));
      }
    }
    // Extra elements are rejected only after every field has been read, so a bad element fails
    // first. For example, [1,2,3] for WithIdAndWidth gives: invalid length 3, expected fewer
    // elements in array.
    if (count > fields.size())
      return Failed("invalid length " + std::to_string(count) +
                    ", expected fewer elements in array");
    return record;
  }
  // Anything other than an object or array, including null, fails here, e.g. invalid type: null,
  // expected struct SearchParams.
  return invalid_type(params, "struct " + std::string(name));
}

// Every filter field is optional or defaulted, so {} reads as FilterParams{}. A null filter still
// fails, because null is neither an object nor an array.
const Field<FilterParams> kFilterFields[] = {
    FIELD(FilterParams, "capturedFrom", Nothing, captured_from, read_opt<read_i64>),
    FIELD(FilterParams, "capturedTo", Nothing, captured_to, read_opt<read_i64>),
    FIELD(FilterParams, "capturedMonths", Default, captured_months, read_list<read_u32>),
    FIELD(FilterParams, "folder", Nothing, folder, read_opt<read_i64>),
    FIELD(FilterParams, "colour", Nothing, colour, read_opt<read_text>),
    FIELD(FilterParams, "colourCoverage", Nothing, colour_coverage, read_opt<read_f32>),
    FIELD(FilterParams, "hasText", Nothing, has_text, read_opt<read_bool>),
    FIELD(FilterParams, "hasFaces", Nothing, has_faces, read_opt<read_bool>),
    FIELD(FilterParams, "collection", Nothing, collection, read_opt<read_i64>),
    FIELD(FilterParams, "formats", Default, formats, read_list<read_text>),
};

Read<FilterParams> read_filter_value(const Json& v) {
  return read_record<FilterParams>(v, "FilterParams", kFilterFields);
}

// Each record's fields in declaration order, which is also its array order.
template <typename R>
struct Layout;

// The name comes from stringizing R and appears in "expected struct R" failures. The array form
// follows the entry order, so reordering entries changes which element fills which member.
#define RECORD(R, ...)                                    \
  template <>                                             \
  struct Layout<R> {                                        \
    static constexpr std::string_view name = #R;          \
    static inline const Field<R> fields[] = {__VA_ARGS__}; \
  };

RECORD(WithKeyValue, FIELD(WithKeyValue, "key", Fails, key, read_text),
       FIELD(WithKeyValue, "value", Fails, value, read_text))
RECORD(WithVersion, FIELD(WithVersion, "version", Fails, version, read_text))
RECORD(WithDevices, FIELD(WithDevices, "input", Nothing, input, read_opt<read_text>),
       FIELD(WithDevices, "output", Nothing, output, read_opt<read_text>))
RECORD(WithOn, FIELD(WithOn, "on", Fails, on, read_bool))
RECORD(FacesParams, FIELD(FacesParams, "on", Fails, on, read_bool),
       FIELD(FacesParams, "forget", Default, forget, read_bool))
RECORD(VoiceSettingsParams,
       FIELD(VoiceSettingsParams, "listen", Nothing, listen, read_opt<read_bool>),
       FIELD(VoiceSettingsParams, "phrases", Nothing, phrases, read_opt<read_list<read_text>>),
       FIELD(VoiceSettingsParams, "speak", Nothing, speak, read_opt<read_bool>))
RECORD(WithPhrase, FIELD(WithPhrase, "phrase", Fails, phrase, read_text))
RECORD(WithText, FIELD(WithText, "text", Fails, text, read_text))
RECORD(WithId, FIELD(WithId, "id", Fails, id, read_i64))
RECORD(WithPath, FIELD(WithPath, "path", Fails, path, read_text))
RECORD(WithDevice, FIELD(WithDevice, "id", Fails, id, read_text))
RECORD(WithQuery, FIELD(WithQuery, "query", Fails, query, read_text))
RECORD(WithName, FIELD(WithName, "name", Fails, name, read_text))
RECORD(WithIdAndName, FIELD(WithIdAndName, "id", Fails, id, read_i64),
       FIELD(WithIdAndName, "name", Fails, name, read_text))
RECORD(WithCollection, FIELD(WithCollection, "id", Fails, id, read_i64),
       FIELD(WithCollection, "ids", Default, ids, read_list<read_i64>))
RECORD(WithKey, FIELD(WithKey, "key", Fails, key, read_text))
RECORD(WithMerge, FIELD(WithMerge, "from", Fails, from, read_i64),
       FIELD(WithMerge, "into", Fails, into, read_i64))
RECORD(WithFace, FIELD(WithFace, "face", Fails, face, read_i64),
       FIELD(WithFace, "group", Fails, group, read_i64))
RECORD(WithOrder, FIELD(WithOrder, "id", Fails, id, read_i64),
       FIELD(WithOrder, "order", Fails, order, read_text))
RECORD(WithMove, FIELD(WithMove, "id", Fails, id, read_i64),
       FIELD(WithMove, "ids", Fails, ids, read_list<read_i64>),
       FIELD(WithMove, "to", Fails, to, read_text))
RECORD(WithNewCollection, FIELD(WithNewCollection, "name", Fails, name, read_text),
       FIELD(WithNewCollection, "ids", Default, ids, read_list<read_i64>))
RECORD(WithSearch, FIELD(WithSearch, "name", Fails, name, read_text),
       FIELD(WithSearch, "query", Default, query, read_text),
       FIELD(WithSearch, "filter", Default, filter, read_any))
RECORD(WithLimit, FIELD(WithLimit, "limit", Default, limit, read_u64))
RECORD(WithFilter, FIELD(WithFilter, "filter", Default, filter, read_filter_value))
RECORD(WithBundle, FIELD(WithBundle, "bundle", Fails, bundle, read_text))
RECORD(WithConditions, FIELD(WithConditions, "onBattery", Default, on_battery, read_bool),
       FIELD(WithConditions, "interacting", Default, interacting, read_bool))
RECORD(WithBytes, FIELD(WithBytes, "bytes", Fails, bytes, read_u64))
RECORD(WithIdAndWidth, FIELD(WithIdAndWidth, "id", Fails, id, read_i64),
       FIELD(WithIdAndWidth, "width", Fails, width, read_u32))
RECORD(SearchParams, FIELD(SearchParams, "query", Default, query, read_text),
       FIELD(SearchParams, "limit", Default, limit, read_u64),
       FIELD(SearchParams, "offset", Default, offset, read_u64),
       FIELD(SearchParams, "filter", Default, filter, read_filter_value))

#undef RECORD
#undef FIELD

}  // namespace

// The wording matches what the readers' failures expect: -3 gives integer `-3`, true gives boolean
// `true`, and arrays and objects are named without their contents. The default case covers the
// library's remaining kinds.
std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + json_text(value) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

// Turns the text failure into the module's error through fail. Only the records instantiated below
// can be used from other files.
template <typename Record>
Result<Record> read_params(const Json& params) {
  auto r = read_record<Record>(params, Layout<Record>::name, Layout<Record>::fields);
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

// The template is defined only in this file, so a record used elsewhere needs a line here or
// linking fails.
#define INSTANTIATE(R) template Result<R> read_params<R>(const Json&);
INSTANTIATE(WithKeyValue)
INSTANTIATE(WithVersion)
INSTANTIATE(WithDevices)
INSTANTIATE(WithOn)
INSTANTIATE(FacesParams)
INSTANTIATE(VoiceSettingsParams)
INSTANTIATE(WithPhrase)
INSTANTIATE(WithText)
INSTANTIATE(WithId)
INSTANTIATE(WithPath)
INSTANTIATE(WithDevice)
INSTANTIATE(WithQuery)
INSTANTIATE(WithName)
INSTANTIATE(WithIdAndName)
INSTANTIATE(WithCollection)
INSTANTIATE(WithKey)
INSTANTIATE(WithMerge)
INSTANTIATE(WithFace)
INSTANTIATE(WithOrder)
INSTANTIATE(WithMove)
INSTANTIATE(WithNewCollection)
INSTANTIATE(WithSearch)
INSTANTIATE(WithLimit)
INSTANTIATE(WithFilter)
INSTANTIATE(WithBundle)
INSTANTIATE(WithConditions)
INSTANTIATE(WithBytes)
INSTANTIATE(WithIdAndWidth)
INSTANTIATE(SearchParams)
#undef INSTANTIATE

Result<FilterParams> read_filter(const Json& value) {
  auto r = read_filter_value(value);
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

// For example, ("photo", "missing field `id`") gives: photo needs different parameters: missing
// field `id`.
std::string params_error(std::string_view method, std::string_view failure) {
  std::string text(method);
  text += " needs different parameters: ";
  text += failure;
  return text;
}

// Only these exact lowercase words are accepted. Anything else gives nullopt, and rejecting it is
// left to the caller.
std::optional<MovePosition> parse_move_position(std::string_view word) {
  if (word == "start") return MovePosition::Start;
  if (word == "earlier") return MovePosition::Earlier;
  if (word == "later") return MovePosition::Later;
  if (word == "end") return MovePosition::End;
  return std::nullopt;
}

// An absent or unknown origin gives None rather than a failure.
VoiceOrigin parse_voice_origin(const std::optional<std::string>& from) {
  if (from == "box") return VoiceOrigin::Box;
  if (from == "wake") return VoiceOrigin::Wake;
  return VoiceOrigin::None;
}

// Never fails: non-object params, or a role that is missing or not a string, all give an empty
// string. This is why client accepts params such as 5.
std::string read_role(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("role");
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// As lenient as read_role: a "from" that is not a string is treated as absent and gives None.
VoiceOrigin read_voice_origin(const Json& params) {
  std::optional<std::string> from;
  if (params.is_object()) {
    auto it = params.find("from");
    if (it != params.end() && it->is_string()) from = it->get<std::string>();
  }
  return parse_voice_origin(from);
}

// Only a literal true pauses; values such as "yes", 1 or null all give false.
bool read_paused(const Json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("paused");
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace morvel::proto
