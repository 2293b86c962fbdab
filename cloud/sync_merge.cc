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

// Whether the service should take `merged` in place of `incoming`, its own
// copy: it holds something that copy lacks (a field another computer
// changed, or one changed here) and, merged into that copy, gives itself
// back, so every computer that takes it keeps it rather than sending its
// own again. A change made here (`changed_here`) is sent whatever the
// merge of fields without usable stamps would make of it.
bool service_lacks(const Record& merged, const Record& incoming, bool changed_here) {
  if (records_equal(merged, incoming)) return false;
  return changed_here || records_equal(merge_records(incoming, merged), merged);
}

struct Merge {
  db::Connection& conn;
  HybridClock clock;
  uint64_t now;
  db::PhotoIdsByHash photos;
  ShadowMap shadow;
  // The library joins the account and has not yet pulled all of it.
  bool joining = false;
  // Entries applied, or set aside, in this pass: not tried again by it.
  std::unordered_set<std::string> settled;
  MergeOutcome out;

  Result<bool> apply(const std::string& id, const Record& record, bool deleted) {
    settled.insert(id);
    // A copy kept from before records were checked on arrival.
    if (!record_names_its_id(record, id)) return false;
    MORVEL_TRY(db::ApplyOutcome applied, db::apply_sync_record(conn, record.kind, json(record.f), deleted, photos));
    return applied == db::ApplyOutcome::Applied;
  }

  // The shadow as last stored; a row that does not read is left out, and so
  // left as it is. Every stamp held here or pulled is observed before the
  // pass issues one, so a change made here is stamped above all it has seen.
  Result<void> load_shadow(const std::vector<IdRecord>& incoming) {
    MORVEL_TRY(std::vector<db::ShadowRow> rows, db::load_sync_shadow(conn));
    for (db::ShadowRow& row : rows) {
      auto record = read_record(row.body);
      if (!record) continue;
      observe_record(clock, *record);
      std::string id = row.id;
      shadow[id] = ShadowEntry{std::move(*record), row.dirty, row.local, std::move(row)};
    }
    for (const auto& [id, record] : incoming) observe_record(clock, record);
    return {};
  }

  // The library against the shadow, before anything pulled is applied: what
  // changed here since the last pass is stamped now, so the merge weighs it
  // against what came in instead of writing over it. Only a thing the
  // shadow knows can carry a change made here; while the library joins,
  // one it does not know that the account also holds takes the account's
  // copy, and one the account may still hold (the pull stopped short)
  // waits for the rest of the pull.
  Result<void> stamp_local_changes(const PulledRecords& pulled) {
    MORVEL_TRY(db::LocalRecords local, db::local_sync_records(conn));
    std::unordered_set<std::string_view> brought;
    if (joining) {
      for (const auto& [id, record] : pulled.incoming) brought.insert(id);
    }
    std::unordered_set<std::string> seen;
    for (db::LocalRecord& made : local) {
      std::string id = record_id(made.key);
      seen.insert(id);
      auto held = shadow.find(id);
      if (held == shadow.end()) {
        if (joining && (brought.contains(id) || !pulled.complete)) continue;
        shadow[id] = ShadowEntry{new_record(made.kind, made.fields, clock, now), true, true, std::nullopt};
        continue;
      }
      ShadowEntry& entry = held->second;
      db::carry_first_written_fields(made.kind, entry.record.f, made.fields);
      if (auto changed = apply_local_fields(entry.record, made.fields, false, clock, now)) {
        entry.record = std::move(*changed);
        entry.dirty = true;
      }
      entry.local = true;
    }
    for (auto& [id, entry] : shadow) {
      if (seen.contains(id) || !entry.local || is_deleted(entry.record)) continue;
      entry.local = false;
      auto hash = db::record_photo_hash(entry.record.kind, json(entry.record.f));
      if (hash && !photos.contains(*hash)) {
        // The photo left this library: other computers keep the record.
        settled.insert(id);
        continue;
      }
      if (auto removed = apply_local_fields(entry.record, json(fields_without_deleted(entry.record)), true, clock,
                                            now)) {
        entry.record = std::move(*removed);
        entry.dirty = true;
      }
    }
    return {};
  }

  // Each pulled record merged field by field into its shadow copy, which
  // already holds this computer's changes, and applied where the library
  // would change. The service keeps one copy of each record, the last one
  // sent: a merged record that holds what that copy lacks is sent, whether
  // the difference was made here or by a computer whose copy the last
  // sender had not seen.
  Result<void> merge_incoming(std::vector<IdRecord> incoming) {
    sort_memories_first(incoming);
    for (auto& [id, record] : incoming) {
      auto held = shadow.find(id);
      Record merged;
      bool dirty = false;
      bool local = false;
      bool changes_library = true;
      if (held != shadow.end()) {
        merged = merge_records(held->second.record, record);
        dirty = service_lacks(merged, record, held->second.dirty);
        if (records_equal(merged, held->second.record)) {
          held->second.dirty = dirty;
          continue;
        }
        local = held->second.local;
        // Only stamps moved: the library already shows every value.
        changes_library = !local || merged.f != held->second.record.f;
      } else {
        merged = std::move(record);
      }
      if (changes_library) {
        MORVEL_TRY(local, apply(id, merged, is_deleted(merged)));
        if (local && merged.kind == "setting") {
          auto key = merged.f.find("key");
          if (key != merged.f.end() && key->second.is_string()) out.settings.push_back(key->second.get<std::string>());
        }
      }
      ShadowEntry& entry = shadow[id];
      entry.record = std::move(merged);
      entry.dirty = dirty;
      entry.local = local;
    }
    return {};
  }

  // Records this library could not take before (a photo or memory that was
  // not here) are tried again.
  Result<void> retry_waiting() {
    for (auto& [id, entry] : shadow) {
      if (entry.local || is_deleted(entry.record) || settled.contains(id)) continue;
      MORVEL_TRY(bool applied, apply(id, entry.record, false));
      if (applied) entry.local = true;
    }
    return {};
  }

  // Every entry that changed is stored; the dirty ones are pushed.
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

bool record_names_its_id(const Record& record, std::string_view id) {
  auto key = db::sync_record_key(record.kind, json(record.f));
  return !key || record_id(*key) == id;
}

Result<MergeOutcome> merge_and_commit(db::Connection& conn, std::string_view device_id, const PulledRecords& pulled,
                                      int64_t now_ms, uint32_t reads_version) {
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, now_ms));
  Merge merge{conn, HybridClock(device_id, now), now, {}, {}, {}};
  MORVEL_TRY(auto tx, db::Transaction::begin(conn));
  MORVEL_TRY_VOID(db::assign_memory_sync_ids(conn, new_random_id));
  MORVEL_TRY(merge.photos, db::photo_ids_by_hash(conn));
  MORVEL_TRY(auto joining, db::get_sync_state(conn, db::kSyncJoining));
  merge.joining = joining.has_value();
  MORVEL_TRY_VOID(merge.load_shadow(pulled.incoming));
  MORVEL_TRY_VOID(merge.stamp_local_changes(pulled));
  MORVEL_TRY_VOID(merge.merge_incoming(pulled.incoming));
  MORVEL_TRY_VOID(merge.retry_waiting());
  MORVEL_TRY_VOID(merge.store_shadow());
  MORVEL_TRY_VOID(db::set_sync_state(conn, kCursor, std::to_string(pulled.cursor)));
  MORVEL_TRY_VOID(store_held_back(conn, pulled, reads_version));
  if (merge.joining && pulled.complete) MORVEL_TRY_VOID(db::delete_sync_state(conn, db::kSyncJoining));
  MORVEL_TRY_VOID(tx.commit());
  return std::move(merge.out);
}

}  // namespace morvel::cloud
