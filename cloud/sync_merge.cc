#include "cloud/sync_merge.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_set>

#include "cloud/keys.h"
#include "db/sync.h"

namespace morvel::cloud {
namespace {

using nlohmann::json;

constexpr std::string_view kCursor = "cursor";
constexpr std::string_view kHeldBack = "held_back";
constexpr std::string_view kHeldBackVersion = "held_back_v";

struct ShadowEntry {
  Record record;
  bool dirty = false;
  bool local = false;
  // The row as it was read, so that only rows that changed are written.
  std::optional<db::ShadowRow> stored;
};

using ShadowMap = std::map<std::string, ShadowEntry>;

struct Merge {
  db::Connection& conn;
  HybridClock clock;
  uint64_t now;
  db::PhotoIdsByHash photos;
  ShadowMap shadow;
  MergeOutcome out;

  Result<bool> apply(const Record& record, bool deleted) {
    MORVEL_TRY(db::ApplyOutcome applied, db::apply_sync_record(conn, record.kind, json(record.f), deleted, photos));
    return applied == db::ApplyOutcome::Applied;
  }

  // Step 10: the shadow as last stored; a row that does not read is left
  // out, and so left as it is.
  Result<void> load_shadow() {
    MORVEL_TRY(std::vector<db::ShadowRow> rows, db::load_sync_shadow(conn));
    for (db::ShadowRow& row : rows) {
      auto record = read_record(row.body);
      if (!record) continue;
      observe_record(clock, *record);
      std::string id = row.id;
      shadow[id] = ShadowEntry{std::move(*record), row.dirty, row.local, std::move(row)};
    }
    return {};
  }

  // Step 11: each pulled record merged into its shadow copy and applied.
  Result<void> merge_incoming(std::vector<IdRecord> incoming) {
    sort_memories_first(incoming);
    for (auto& [id, record] : incoming) {
      observe_record(clock, record);
      auto held = shadow.find(id);
      Record merged;
      bool dirty = false;
      if (held != shadow.end()) {
        merged = merge_records(held->second.record, record);
        if (records_equal(merged, held->second.record)) continue;
        dirty = held->second.dirty && !records_equal(merged, record);
      } else {
        merged = std::move(record);
      }
      MORVEL_TRY(bool applied, apply(merged, is_deleted(merged)));
      if (applied && merged.kind == "setting") {
        auto key = merged.f.find("key");
        if (key != merged.f.end() && key->second.is_string()) out.settings.push_back(key->second.get<std::string>());
      }
      ShadowEntry& entry = shadow[id];
      entry.record = std::move(merged);
      entry.dirty = dirty;
      entry.local = applied;
    }
    return {};
  }

  // Step 12: the library's own records against the shadow.
  Result<std::unordered_set<std::string>> compare_local() {
    MORVEL_TRY(db::LocalRecords local, db::local_sync_records(conn));
    std::unordered_set<std::string> seen;
    for (const db::LocalRecord& made : local) {
      std::string id = record_id(made.key);
      seen.insert(id);
      auto held = shadow.find(id);
      if (held == shadow.end()) {
        shadow[id] = ShadowEntry{new_record(made.kind, made.fields, clock, now), true, true, std::nullopt};
        continue;
      }
      ShadowEntry& entry = held->second;
      if (auto changed = apply_local_fields(entry.record, made.fields, false, clock, now)) {
        entry.record = std::move(*changed);
        entry.dirty = true;
      }
      entry.local = true;
    }
    return seen;
  }

  // Step 13: what the shadow holds and the library no longer does.
  Result<void> settle_missing(const std::unordered_set<std::string>& seen) {
    for (auto& [id, entry] : shadow) {
      if (seen.contains(id) || is_deleted(entry.record)) continue;
      const json fields(entry.record.f);
      auto hash = db::record_photo_hash(entry.record.kind, fields);
      if (entry.local && hash && !photos.contains(*hash)) {
        // The photo left this library: other computers keep the record.
        entry.local = false;
      } else if (entry.local) {
        if (auto removed = apply_local_fields(entry.record, json(fields_without_deleted(entry.record)), true, clock,
                                              now)) {
          entry.record = std::move(*removed);
          entry.dirty = true;
        }
        entry.local = false;
      } else {
        MORVEL_TRY(bool applied, apply(entry.record, false));
        if (applied) entry.local = true;
      }
    }
    return {};
  }

  // Step 14: every entry that changed is stored; the dirty ones are pushed.
  Result<void> store_shadow() {
    for (auto& [id, entry] : shadow) {
      std::string body = write_record(entry.record);
      const bool same = entry.stored && entry.stored->body == body && entry.stored->dirty == entry.dirty &&
                        entry.stored->local == entry.local;
      if (!same) MORVEL_TRY_VOID(db::put_sync_shadow(conn, id, body, entry.dirty, entry.local));
      if (entry.dirty) out.push.emplace_back(id, std::move(body));
    }
    return {};
  }
};

Result<void> store_held_back(db::Connection& conn, const PulledRecords& pulled, uint32_t reads_version) {
  std::optional<int64_t> held_back = pulled.held_back;
  if (pulled.release_held_back) {
    MORVEL_TRY_VOID(db::delete_sync_state(conn, kHeldBack));
    MORVEL_TRY_VOID(db::delete_sync_state(conn, kHeldBackVersion));
  } else if (held_back) {
    MORVEL_TRY(auto kept, db::get_sync_state(conn, kHeldBack));
    int64_t earlier = 0;
    if (kept && std::from_chars(kept->data(), kept->data() + kept->size(), earlier).ec == std::errc()) {
      held_back = std::min(*held_back, earlier);
    }
  }
  if (!held_back) return {};
  MORVEL_TRY_VOID(db::set_sync_state(conn, kHeldBack, std::to_string(*held_back)));
  return db::set_sync_state(conn, kHeldBackVersion, std::to_string(reads_version));
}

}  // namespace

Result<MergeOutcome> merge_and_commit(db::Connection& conn, std::string_view device_id, const PulledRecords& pulled,
                                      int64_t now_ms, uint32_t reads_version) {
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, now_ms));
  Merge merge{conn, HybridClock(device_id, now), now, {}, {}, {}};
  MORVEL_TRY(auto tx, db::Transaction::begin(conn));
  MORVEL_TRY_VOID(db::assign_memory_sync_ids(conn, new_random_id));
  MORVEL_TRY(merge.photos, db::photo_ids_by_hash(conn));
  MORVEL_TRY_VOID(merge.load_shadow());
  MORVEL_TRY_VOID(merge.merge_incoming(pulled.incoming));
  MORVEL_TRY(auto seen, merge.compare_local());
  MORVEL_TRY_VOID(merge.settle_missing(seen));
  MORVEL_TRY_VOID(merge.store_shadow());
  MORVEL_TRY_VOID(db::set_sync_state(conn, kCursor, std::to_string(pulled.cursor)));
  MORVEL_TRY_VOID(store_held_back(conn, pulled, reads_version));
  MORVEL_TRY_VOID(tx.commit());
  return std::move(merge.out);
}

}  // namespace morvel::cloud
