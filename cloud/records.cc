/*
 * Turns sync records to and from their JSON text, stamps local field edits with a hybrid clock,
 * and merges two copies of a record field by field. Local edits go through set_record_field and
 * apply_local_fields, which tick the clock once for each changed field. Incoming text is read by
 * read_record, and its stamps are observed into the clock so that later local stamps exceed them.
 * merge_records then joins the copies, deciding each field with a_wins from usable_stamp and, on
 * equal stamps, from the values' written text. write_record and that tie-break both use
 * append_json, so every computer writes and compares the same bytes.
 */
#include "cloud/records.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/bytes.h"
#include "core/fault.h"

namespace morvel::cloud {

using nlohmann::json;

namespace {

// Every record text and every value compared in a merge goes through this one
// writer, so the bytes agree on every computer. Invalid UTF-8 (a name from an
// old file, say) becomes U+FFFD instead of stopping the sync thread.
void append_json(std::string& out, const json& value) {
  try {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    fault("a record serialises");
  }
}

std::string json_text(const json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// Plain decimal digits after at most one "+", fitting T; nothing else.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars never accepts '+', so one '+' is stripped here. The digit check then rejects a
  // second sign, a space, '-' or an empty number. "+7" and "7" read alike, while "++1", "+", " 1"
  // and "-5" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec ("4294967296" for uint32_t), and trailing bytes leave end short ("2x", "1 ").
  // Both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first `n` characters (code points) of a UTF-8 text, all of a shorter one.
std::string first_characters(std::string_view text, size_t n) {
  // A byte not of the form 10xxxxxx starts a code point. The loop stops at the (n+1)-th start, so
  // the continuation bytes of the n-th character stay. For "\xc3\xa9t" and n = 1 it returns the
  // two bytes of the first character. The bytes are not validated.
  size_t end = 0, seen = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++end;
  }
  return std::string(text.substr(0, end));
}

// Whether x's JSON text is at least y's, byte by byte. Equal texts, strings
// or whole numbers of one type are written alike and need no writing; equal
// floats or containers may still be written apart (0.0 and -0.0).
bool text_at_least(const json& x, const json& y) {
  // The shortcut covers only pairs whose equal values must be written alike. json(1) and json(1.0)
  // compare equal but differ in type, so they fall through to the texts, where "1" < "1.0".
  if (x.type() == y.type() && !x.is_structured() && !x.is_number_float() && x == y) return true;
  return json_text(x) >= json_text(y);
}

// Whether a's side of the field `name` wins the merge; `value_a` and
// `value_b` are each side's value, null when it has none.
bool a_wins(const Record& a, const json* value_a, const Record& b, const json* value_b, const std::string& name) {
  auto stamp_a = usable_stamp(a, name);
  auto stamp_b = usable_stamp(b, name);
  // Neither stamp usable: a keeps the field when it has a value, so b only fills in names that a
  // lacks.
  if (!stamp_a && !stamp_b) return value_a != nullptr;
  // Exactly one usable stamp: that side wins, whatever the values.
  if (!stamp_a || !stamp_b) return stamp_a.has_value();
  // ClockStamp's order runs through millis, counter and then device bytes, so stamps from two
  // devices differ here even when their millis and counter match.
  if (*stamp_a != *stamp_b) return *stamp_a > *stamp_b;
  // Equal stamps: the side holding a value wins. merge_records only asks about names found in an
  // "f" map, so at least one side has a value.
  if (!value_a || !value_b) return value_a || !value_b;
  // Two computers stamped the field alike: the values' texts decide, so both
  // end with the same one; equal texts go to a.
  return text_at_least(*value_a, *value_b);
}

// The message reads "unreadable sync record: <why>", and the phrase alone is the context.
Error unreadable(std::string why) { return Error(std::move(why)).context("unreadable sync record"); }

// The parser stores non-negative integers as unsigned and negative ones as signed. Floats such as
// 1.0 match neither branch and give none.
std::optional<uint32_t> as_u32(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<int64_t>();  // "-0" reads as a signed zero
    if (v >= 0 && v <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

// The parts are taken by mutable reference and their strings and objects are moved out, so the
// parsed document is spent afterwards. The checks run v, kind, f, t, so the error names the first
// bad part. Stamps only need to be texts here; whether they parse is left to usable_stamp, so a
// "junk" stamp is kept and ignored by merges.
Result<Record> record_from_parts(json& v, json& kind, json& f, json& t) {
  Record record;
  auto version = as_u32(v);
  if (!version) return std::unexpected(unreadable("\"v\" is not an unsigned 32-bit number"));
  record.v = *version;
  if (!kind.is_string()) return std::unexpected(unreadable("\"kind\" is not a text"));
  record.kind = std::move(kind.get_ref<std::string&>());
  if (!f.is_object()) return std::unexpected(unreadable("\"f\" is not an object"));
  record.f = std::move(f.get_ref<json::object_t&>());
  if (!t.is_object()) return std::unexpected(unreadable("\"t\" is not an object"));
  for (auto& [name, stamp] : t.get_ref<json::object_t&>()) {
    if (!stamp.is_string()) return std::unexpected(unreadable("the stamp of \"" + name + "\" is not a text"));
    record.t.emplace(name, std::move(stamp.get_ref<std::string&>()));
  }
  return record;
}

}  // namespace

std::optional<ClockStamp> usable_stamp(const Record& record, const std::string& name) {
  auto it = record.t.find(name);
  if (it == record.t.end()) return std::nullopt;
  auto stamp = parse_clock_stamp(it->second);
  // A stamp at or past the ceiling counts as missing, the same as one that does not parse.
  if (!stamp || stamp->millis >= kStampCeilingMillis) return std::nullopt;
  return stamp;
}

std::string stamp_text(const ClockStamp& stamp) {
  // Written without sign or padding, so parse_clock_stamp reads it back. The device goes last, so
  // any colons in it survive.
  return std::to_string(stamp.millis) + ":" + std::to_string(stamp.counter) + ":" + stamp.device;
}

std::optional<ClockStamp> parse_clock_stamp(std::string_view text) {
  size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  // Only the first two colons split: "1:2:a:b:c" gives device "a:b:c", and "1:2" has no second
  // colon, so it is none.
  size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto millis = parse_unsigned<uint64_t>(text.substr(0, first));
  auto counter = parse_unsigned<uint32_t>(text.substr(first + 1, second - first - 1));
  if (!millis || !counter) return std::nullopt;
  return ClockStamp{*millis, *counter, std::string(text.substr(second + 1))};
}

// last_ and counter_ start at zero, so the first tick takes the wall clock with counter 0.
HybridClock::HybridClock(std::string_view device_id, uint64_t wall_ms)
    : device_(first_characters(device_id, 8)), wall_(wall_ms) {}

bool HybridClock::observe(const ClockStamp& stamp) {
  if (stamp.millis >= kStampCeilingMillis) return false;
  // The device plays no part here. Only a higher (millis, counter) pair is adopted; a lower or
  // equal one leaves the clock alone.
  if (std::pair(stamp.millis, stamp.counter) > std::pair(last_, counter_)) {
    last_ = stamp.millis;
    counter_ = stamp.counter;
  }
  // The millis > wall_ test comes first so the unsigned subtraction cannot wrap. A stamp exactly
  // 86 400 000 ms ahead is not flagged; one 25 hours ahead is.
  return stamp.millis > wall_ && stamp.millis - wall_ > kFarAheadMillis;
}

ClockStamp HybridClock::tick(uint64_t now_ms) {
  // When the wall clock is ahead, its millisecond is taken and the counter restarts. Otherwise the
  // wall clock is at or behind the last stamp, so the counter advances from it: with last_ = N and
  // counter_ = 4, tick(N - 10) gives N:5.
  if (now_ms > last_) {
    last_ = now_ms;
    counter_ = 0;
  } else if (counter_ == std::numeric_limits<uint32_t>::max()) {
    ++last_;
    counter_ = 0;
  } else {
    ++counter_;
  }
  return ClockStamp{last_, counter_, device_};
}

bool observe_record(HybridClock& clock, const Record& record) {
  bool far_ahead = false;
  for (const auto& [name, text] : record.t) {
    // observe sits before the ||, so every parsable stamp is still observed after one has been
    // flagged.
    if (auto stamp = parse_clock_stamp(text)) far_ahead = clock.observe(*stamp) || far_ahead;
  }
  return far_ahead;
}

std::string write_record(const Record& record) {
  // Written by hand because dumping an object would sort its keys as f, kind, t, v. v goes out as
  // plain decimal.
  std::string out = "{\"v\":" + std::to_string(record.v) + ",\"kind\":";
  append_json(out, json(record.kind));
  out += ",\"f\":{";
  // Both maps iterate in byte order of names. std::exchange puts a comma before every entry but
  // the first.
  for (bool first = true; const auto& [name, value] : record.f) {
    if (!std::exchange(first, false)) out += ',';
    append_json(out, json(name));
    out += ':';
    append_json(out, value);
  }
  out += "},\"t\":{";
  for (bool first = true; const auto& [name, stamp] : record.t) {
    if (!std::exchange(first, false)) out += ',';
    append_json(out, json(name));
    out += ':';
    append_json(out, json(stamp));
  }
  out += "}}";
  return out;
}

Result<Record> read_record(std::string_view text) {
  // The plain parser keeps the last of two equal keys without a word; the
  // callback sees every key of the outermost object as it goes by.
  static constexpr std::string_view kKeys[] = {"v", "kind", "f", "t"};
  int seen[4] = {};
  // Depth-1 key events are the outermost object's own keys, so a nested {"v":2} inside "extra" is
  // not counted. Returning true keeps every value.
  json::parser_callback_t count_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (size_t i = 0; i < 4; ++i)
        if (key == kKeys[i]) ++seen[i];
    }
    return true;
  };
  // With exceptions off, a syntax error, trailing text or invalid UTF-8 in a string gives a
  // discarded value instead of a throw.
  json doc = json::parse(text.begin(), text.end(), count_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(unreadable("it is not one JSON document"));

  // The array form is positional, so the key counts play no part.
  if (doc.is_array()) {
    if (doc.size() != 4) return std::unexpected(unreadable("the array does not hold exactly v, kind, f and t"));
    return record_from_parts(doc[0], doc[1], doc[2], doc[3]);
  }
  if (!doc.is_object()) return std::unexpected(unreadable("it is not an object"));
  // Each of the four keys must appear exactly once; any other key is ignored.
  for (size_t i = 0; i < 4; ++i) {
    if (seen[i] == 0) return std::unexpected(unreadable("\"" + std::string(kKeys[i]) + "\" is missing"));
    if (seen[i] > 1) return std::unexpected(unreadable("\"" + std::string(kKeys[i]) + "\" is repeated"));
  }
  return record_from_parts(doc["v"], doc["kind"], doc["f"], doc["t"]);
}

bool set_record_field(Record& record, HybridClock& clock, uint64_t now_ms, std::string_view name,
                      const json& value, const ChangeStamp& when) {
  // JSON equality counts 1 and 1.0 as equal, so setting 1.0 over 1 keeps the old value and its
  // stamp.
  auto it = record.f.find(name);
  if (it != record.f.end() && it->second == value) return false;
  std::string key(name);
  // when is asked only about a changed field, and before the clock. A stamp it supplies leaves the
  // clock untouched.
  std::optional<ClockStamp> made = when ? when(key) : std::nullopt;
  record.f.insert_or_assign(key, value);
  record.t.insert_or_assign(std::move(key), stamp_text(made ? *made : clock.tick(now_ms)));
  return true;
}

std::optional<Record> apply_local_fields(const Record& record, const json& fields, bool deleted, HybridClock& clock,
                                         uint64_t now_ms, const ChangeStamp& when) {
  if (!fields.is_object()) fault("local fields are a JSON object");
  Record copy = record;
  bool changed = false;
  // An object's names are in byte order, so the stamps are too.
  for (const auto& [name, value] : fields.get_ref<const json::object_t&>())
    changed = set_record_field(copy, clock, now_ms, name, value, when) || changed;
  // "deleted" is set after the named fields, so its stamp is the pass's last. Putting "|| changed"
  // second keeps every field being set after the first change.
  changed = set_record_field(copy, clock, now_ms, "deleted", json(deleted), when) || changed;
  // No change means no stamp was issued, so the clock is as it was before the call.
  if (!changed) return std::nullopt;
  return copy;
}

bool local_fields_change(const Record& record, const json& fields, bool deleted) {
  if (!fields.is_object()) fault("local fields are a JSON object");
  auto differs = [&record](const std::string& name, const json& value) {
    auto it = record.f.find(name);
    return it == record.f.end() || it->second != value;
  };
  // The same equality test as set_record_field, but without copying the record or ticking the
  // clock.
  if (differs("deleted", json(deleted))) return true;
  return std::ranges::any_of(fields.get_ref<const json::object_t&>(),
                             [&](const auto& field) { return differs(field.first, field.second); });
}

Record new_record(std::string_view kind, const json& fields, HybridClock& clock, uint64_t now_ms,
                  const ChangeStamp& when) {
  // An empty record has no "deleted", so setting it to false always changes the record.
  // apply_local_fields therefore returns a record even for empty fields; the fault guards that
  // rule.
  Record empty;
  empty.kind = std::string(kind);
  auto made = apply_local_fields(empty, fields, false, clock, now_ms, when);
  if (!made) fault("a new record has fields");
  return std::move(*made);
}

bool is_deleted(const Record& record) {
  auto it = record.f.find("deleted");
  // Values 1, "true" and null all count as not deleted.
  return it != record.f.end() && it->second.is_boolean() && it->second.get<bool>();
}

FieldMap fields_without_deleted(const Record& record) {
  FieldMap fields = record.f;
  fields.erase("deleted");
  return fields;
}

Record merge_records(const Record& a, const Record& b) {
  Record merged;
  // The larger version is kept, while the kind is always a's, even when b's differs.
  merged.v = std::max(a.v, b.v);
  merged.kind = a.kind;

  // Both "f" maps are in name order: walk them side by side over the union
  // of their names. Names found only in a "t" map are dropped.
  auto in_a = a.f.begin(), in_b = b.f.begin();
  while (in_a != a.f.end() || in_b != b.f.end()) {
    // Both flags are true when the names match. With a names {name, sort} and b names {name, pos},
    // the steps are name (both), then pos (b only, since "pos" < "sort"), then sort (a only).
    bool a_has = in_b == b.f.end() || (in_a != a.f.end() && in_a->first <= in_b->first);
    bool b_has = in_a == a.f.end() || (in_b != b.f.end() && in_b->first <= in_a->first);
    const std::string& name = a_has ? in_a->first : in_b->first;
    const json* value_a = a_has ? &in_a->second : nullptr;
    const json* value_b = b_has ? &in_b->second : nullptr;
    bool take_a = a_wins(a, value_a, b, value_b, name);
    // A winner without a value leaves the name out of f, while its stamp, if any, is still copied.
    // Names arrive in ascending order, so each insert goes at the end.
    if (const json* value = take_a ? value_a : value_b) merged.f.emplace_hint(merged.f.end(), name, *value);
    const StampMap& stamps = take_a ? a.t : b.t;
    if (auto stamp = stamps.find(name); stamp != stamps.end())
      merged.t.emplace_hint(merged.t.end(), name, stamp->second);
    if (a_has) ++in_a;
    if (b_has) ++in_b;
  }
  return merged;
}

bool records_equal(const Record& a, const Record& b) {
  // f compares values as JSON, so 1 and 1.0 count as equal here even though write_record writes
  // them apart.
  return a.v == b.v && a.kind == b.kind && a.f == b.f && a.t == b.t;
}

void sort_memories_first(std::vector<IdRecord>& records) {
  // stable_partition keeps arrival order both among the memories and among the rest.
  std::stable_partition(records.begin(), records.end(), [](const IdRecord& r) { return r.second.kind == "memory"; });
}

std::string record_id(std::string_view record_key, const UuidNamespace& space) {
  // The hash input is the 16 namespace bytes followed by the key's bytes.
  std::string input(reinterpret_cast<const char*>(space.data()), space.size());
  input.append(record_key);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Byte 6's high nibble becomes 5 (the version), and byte 8's top two bits become 10 (the
  // variant). Only the first 16 of the 20 digest bytes are used.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);

  // The 32 hex digits are split 8-4-4-4-12 by offsets 0, 8, 12, 16 and 20.
  std::string hex = hex_encode(std::span<const uint8_t>(digest, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string record_associated_data(std::string_view account_id, std::string_view record_id,
                                   std::string_view dek_id) {
  // The four parts are joined in a fixed order: label, account, record id, then data key id.
  std::string aad(kRecordSealLabel);
  aad.append("|").append(account_id).append("|").append(record_id).append("|").append(dek_id);
  return aad;
}

}  // namespace morvel::cloud
