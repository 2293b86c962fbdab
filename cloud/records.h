// Sync records: what cloud sync carries between the account's computers. A
// record is one memory, memory photo, tag, saved search or synced setting,
// with a hybrid-clock stamp on each field, so two copies changed apart merge
// field by field, the same way on every computer.
//
//   HybridClock clock(device.id, now_ms);
//   Record made = new_record("tag", local.fields, clock, now_ms);
//   Record merged = merge_records(shadow, incoming);
//   std::string body = write_record(merged);             // sealed under record_associated_data(...)
//   std::string id = record_id("memory:" + sync_id);      // what the server knows it by
//
// Records, stamps and clocks are plain values owned by the sync thread;
// nothing here takes a lock or keeps state of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/labels.h"
#include "core/error.h"

namespace morvel::cloud {

// Field name to value, in byte order of the names.
using FieldMap = nlohmann::json::object_t;
// Field name to the text of its stamp, in byte order of the names.
using StampMap = std::map<std::string, std::string, std::less<>>;

struct Record {
  uint32_t v = 1;  // format version; records made here carry 1
  std::string kind;  // "memory", "memory_photo", "tag", "saved_search" or "setting"
  FieldMap f;        // the fields, "deleted" among them
  StampMap t;        // for each field, the stamp of its last change
};

// When a field last changed, as the issuing computer's clock saw it. Ordered
// by millis, then counter, then device bytes (a prefix first).
struct ClockStamp {
  uint64_t millis = 0;   // milliseconds since 1970
  uint32_t counter = 0;  // orders changes within one millisecond
  std::string device;    // first eight characters of the issuing device's id

  auto operator<=>(const ClockStamp&) const = default;
  bool operator==(const ClockStamp&) const = default;
};

// Stamps at or past the start of the year 10000 are a broken clock's: they
// count as no stamp when observed or merged, so one such stamp can neither
// drag every later clock with it nor win every merge for ever. A constant,
// not a time relative to now, so every computer merges alike.
inline constexpr uint64_t kStampCeilingMillis = 253402300800000;
// An observed stamp more than this far ahead of the pass's wall clock is
// flagged for the log; it is observed all the same.
inline constexpr uint64_t kFarAheadMillis = 24 * 60 * 60 * 1000;

// "<millis>:<counter>:<device>", numbers in plain decimal.
std::string stamp_text(const ClockStamp& stamp);
// Splits at the first two colons: two unsigned decimal numbers that fit their
// widths (one leading "+" allowed), then the device (may be empty or hold
// colons). Anything else is no stamp.
std::optional<ClockStamp> parse_clock_stamp(std::string_view text);

// Issues the stamps of one sync pass. Every stamp it issues is above every
// stamp it has issued or observed, whatever the wall clock does.
class HybridClock {
 public:
  // `device_id`: this computer's device id (its first eight characters sign
  // the stamps). `wall_ms`: the pass's wall clock, which far-ahead stamps are
  // measured against.
  HybridClock(std::string_view device_id, uint64_t wall_ms);

  // Takes the stamp's (millis, counter) when it is above the clock's own.
  // Returns whether the stamp lies more than `kFarAheadMillis` ahead of the
  // wall clock. A stamp at or past the ceiling is ignored and not flagged.
  bool observe(const ClockStamp& stamp);
  // The next stamp at wall clock `now_ms`. At the counter's maximum the
  // clock moves on to the next millisecond rather than wrapping, so a later
  // edit is never stamped below an earlier one.
  ClockStamp tick(uint64_t now_ms);

  const std::string& device() const { return device_; }
  uint64_t last() const { return last_; }
  uint32_t counter() const { return counter_; }
  bool operator==(const HybridClock&) const = default;

 private:
  std::string device_;
  uint64_t last_ = 0;
  uint32_t counter_ = 0;
  uint64_t wall_ = 0;
};

// Observes every stamp of the record that parses; whether any was far ahead.
bool observe_record(HybridClock& clock, const Record& record);

// Compact JSON, keys "v", "kind", "f", "t" in that order, names in byte
// order. Text that is not valid UTF-8 is written with U+FFFD in place of
// each bad sequence, the same on every computer.
std::string write_record(const Record& record);
// The record in `text`: an object with exactly one each of "v", "kind", "f"
// and "t" (other keys skipped), or the array [v, kind, f, t]; `v` an unsigned
// 32-bit number, `kind` a text, `f` an object, `t` an object of texts, and
// nothing but white space after it. Anything else is unreadable.
Result<Record> read_record(std::string_view text);

// When the change of a field was made, where that is known: its stamp, or
// none for the clock's next one.
using ChangeStamp = std::function<std::optional<ClockStamp>(const std::string& name)>;

// Sets the field; when its value changes, stamps it (with `when`'s stamp for
// it where it gives one, the clock's next otherwise). Returns whether it
// changed; an unchanged field issues no stamp.
bool set_record_field(Record& record, HybridClock& clock, uint64_t now_ms, std::string_view name,
                      const nlohmann::json& value, const ChangeStamp& when = {});
// A copy with each of `fields` (a JSON object) set in name order, then
// "deleted" set to the flag, each stamped as `set_record_field` does; none
// when nothing changed. Fields not given are left as they are.
std::optional<Record> apply_local_fields(const Record& record, const nlohmann::json& fields, bool deleted,
                                         HybridClock& clock, uint64_t now_ms, const ChangeStamp& when = {});
// Whether `apply_local_fields` with these fields and flag changes the record.
bool local_fields_change(const Record& record, const nlohmann::json& fields, bool deleted);
// A record of version 1 with every field, and "deleted" false, stamped.
Record new_record(std::string_view kind, const nlohmann::json& fields, HybridClock& clock, uint64_t now_ms,
                  const ChangeStamp& when = {});

// Only the JSON value true in "deleted" counts.
bool is_deleted(const Record& record);
FieldMap fields_without_deleted(const Record& record);

// The stamp of the field `name` that the merge goes by: one that parses and
// lies below the ceiling; none otherwise.
std::optional<ClockStamp> usable_stamp(const Record& record, const std::string& name);

// Merges the copy already held (`a`) with the one that came in (`b`): per
// field the later stamp wins; ties go by the values' JSON texts, then to a.
Record merge_records(const Record& a, const Record& b);
bool records_equal(const Record& a, const Record& b);

// A record as the sync pass carries it: its record id and the record.
using IdRecord = std::pair<std::string, Record>;
// Memories first, otherwise in arrival order, so a memory exists before the
// records of its photos are applied.
void sort_memories_first(std::vector<IdRecord>& records);

using UuidNamespace = std::array<uint8_t, 16>;
// The namespace of record ids and the label that opens a record's associated
// data: the cloud code's fixed labels, which every computer of an account
// must share.
inline constexpr UuidNamespace kRecordIdNamespace = labels::kRecordNamespace;
inline constexpr std::string_view kRecordSealLabel = labels::kRecordSeal;

// The name-based (SHA-1, version 5) UUID of the record key under `space`,
// lower-case 8-4-4-4-12.
std::string record_id(std::string_view record_key, const UuidNamespace& space = kRecordIdNamespace);
// The associated data a record is sealed under: label, account, record id
// and data key id joined by "|".
std::string record_associated_data(std::string_view account_id, std::string_view record_id,
                                   std::string_view dek_id);

}  // namespace morvel::cloud
