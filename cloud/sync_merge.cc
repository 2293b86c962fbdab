#include "cloud/sync_merge.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "cloud/keys.h"
#include "cloud/sync_edit_stamps.h"
#include "cloud/sync_join.h"
#include "cloud/sync_kept.h"
#include "db/sync.h"
#include "db/sync_accounts.h"
#include "db/sync_edits.h"
#include "db/tags.h"

namespace morvel::cloud {
namespace {

using nlohmann::json;

constexpr std::string_view kCursor = "cursor";
constexpr std::string_view kHeldBack = "held_back";
constexpr std::string_view kHeldBackVersion = "held_back_v";
// Records pulled that this library could not write: a JSON object of
// record id to the record's written form, pulled again by every pass.
constexpr std::string_view kUnapplied = "unapplied";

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
  // When the person made the changes found here, as the index noted them.
  db::EditNotes notes{conn};
  db::PhotoIdsByHash photos{};
  ShadowMap shadow{};
  // The library joins the account and has not yet pulled all of it.
  bool joining = false;
  // While it joins: the copy it compared the library with, where that stays
  // kept (`db::kSyncComparedWith`).
  std::optional<db::KeptRecords> compared{};
  // While it joins: what this computer changed since it last synced, each
  // kept until the account's copy came in or the pull ended without one.
  ChangesMadeHere changed_here{};
  // Of those, the ones whose account copy came in this pass, with the
  // library's fields: stamped on that copy as it is merged.
  std::map<std::string, std::pair<ChangeMadeHere, json>> awaiting{};
  // Records that came in and are held back, by id, written.
  std::map<std::string, std::string> unapplied{};
  // Entries applied, or set aside, in this pass: not tried again by it.
  std::unordered_set<std::string> settled{};
  MergeOutcome out{};

  enum class Written { Yes, No, HeldBack };

  // A record that fails to go in is held back rather than failing the pass:
  // a name or a value this library refuses would otherwise stop every pass
  // for good. Its writes were undone; a failure that ended the pass's
  // transaction too (the disk, memory) fails the pass.
  Result<Written> apply(const std::string& id, const Record& record, bool deleted) {
    settled.insert(id);
    // A copy kept from before records were checked on arrival.
    if (!record_names_its_id(record, id)) return Written::No;
    auto applied = db::apply_sync_record(conn, record.kind, json(record.f), deleted, photos);
    if (!applied) {
      if (!conn.in_transaction()) return std::unexpected(std::move(applied.error()));
      out.held_back.push_back({id, applied.error().text()});
      return Written::HeldBack;
    }
    return *applied == db::ApplyOutcome::Applied ? Written::Yes : Written::No;
  }

  // What a pass, or a stamping, reads before it compares: every memory has
  // its sync id, the photos by content, whether the library joins, and the
  // shadow. The clock starts past every change noted here.
  Result<void> load(const std::vector<IdRecord>& incoming) {
    MORVEL_TRY_VOID(db::assign_memory_sync_ids(conn, new_random_id));
    MORVEL_TRY(photos, db::photo_ids_by_hash(conn));
    MORVEL_TRY(auto joins, db::get_sync_state(conn, db::kSyncJoining));
    joining = joins.has_value();
    MORVEL_TRY(db::EditTime noted, db::edit_clock(conn));
    clock.observe(ClockStamp{noted.millis, noted.counter, {}});
    return load_shadow(incoming);
  }

  // What the index noted of the changes to the thing `key` names.
  Result<NotedEdits> noted(std::string_view key) { return read_noted_edits(notes, key, clock.device()); }
  Result<NotedEdits> noted_for(const Record& record) {
    auto key = db::sync_record_key(record.kind, json(record.f));
    if (!key) return NotedEdits{};
    return noted(*key);
  }

  // Changes noted after this pass are noted past every stamp it saw or
  // issued.
  Result<void> keep_clock() { return db::raise_edit_clock(conn, {clock.last(), clock.counter()}); }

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

  // What was last synced, put into the shadow by the change of account
  // from the copy kept for `from`: the library is compared with it once,
  // what was changed here since is kept, and the shadow starts afresh.
  // `elsewhere`: the copy is another person's account's, which is told of
  // no removal made here.
  Result<void> take_last_synced(db::LocalRecords& local, LastSyncedCopy last, std::string_view account,
                                const std::optional<std::string>& from, bool elsewhere) {
    for (auto& [id, entry] : shadow) {
      last.rows.emplace(id, LastSynced{std::move(entry.record), entry.dirty, entry.local});
    }
    shadow.clear();
    ChangesMadeHere changes = changes_since_last_sync(last, local, photos);
    if (elsewhere) {
      // Told to no other person's account, the removals made here since
      // `from`'s copy wait with it for the way back.
      MORVEL_TRY(ChangesMadeHere removals, stamped_removals(changes));
      if (from) MORVEL_TRY_VOID(keep_removals_for(conn, *from, removals));
      drop_removals(changes);
    }
    std::vector<db::KeptAccount> since;
    if (from) {
      MORVEL_TRY(since, db::accounts_kept_since(conn, *from));
      MORVEL_TRY_VOID(leave_out_what_others_brought(conn, *from, changes, local, latest_stamp(last)));
    }
    MORVEL_TRY_VOID(db::clear_last_synced(conn, account));
    if (!elsewhere) MORVEL_TRY_VOID(drop_what_others_put_back(local, changes, since));
    for (auto& [id, change] : changes) changed_here.insert_or_assign(id, std::move(change));
    return {};
  }

  // The removals among `changes`, each with the record that tells of it,
  // stamped with when it was made.
  Result<ChangesMadeHere> stamped_removals(const ChangesMadeHere& changes) {
    ChangesMadeHere removals;
    for (const auto& [id, change] : changes) {
      if (change.kind != ChangeMadeHere::Kind::Removed || !change.removed) continue;
      MORVEL_TRY(NotedEdits when, noted_for(*change.removed));
      removals.emplace(id, ChangeMadeHere{change.kind, {}, removal_for_account(change, when, clock, now)});
    }
    return removals;
  }

  // Things taken out here since the copy the join compares with (removals
  // kept with it) that the library holds again, with no change made here to
  // them and none noted since the removal: another account's computers put
  // them there, in their place, while this computer visited it. Those go,
  // and the removal stands. They also go from the copies of the accounts
  // visited (`since`), as things this computer never synced there: they
  // were that account's own, taken in and dropped again, and a later join
  // there takes them in afresh instead of telling it of a removal.
  Result<void> drop_what_others_put_back(db::LocalRecords& local, const ChangesMadeHere& changes,
                                         const std::vector<db::KeptAccount>& since) {
    bool dropped = false;
    for (const db::LocalRecord& made : local) {
      std::string id = record_id(made.key);
      auto kept = changed_here.find(id);
      if (kept == changed_here.end() || changes.contains(id)) continue;
      const ChangeMadeHere& change = kept->second;
      if (change.kind != ChangeMadeHere::Kind::Removed || !change.removed || !is_deleted(*change.removed)) continue;
      auto removed = usable_stamp(*change.removed, "deleted");
      MORVEL_TRY(NotedEdits when, noted(made.key));
      auto made_again = when.of("deleted");
      if (!removed || (made_again && std::tie(made_again->millis, made_again->counter) >
                                         std::tie(removed->millis, removed->counter))) {
        continue;
      }
      MORVEL_TRY(Written written, apply(id, *change.removed, true));
      dropped = dropped || written == Written::Yes;
    }
    if (!dropped) return {};
    // Read again: a memory taken out takes its photos' places in it along.
    std::unordered_set<std::string> held_before;
    for (const db::LocalRecord& made : local) held_before.insert(record_id(made.key));
    MORVEL_TRY(local, db::local_sync_records(conn));
    for (const db::LocalRecord& made : local) held_before.erase(record_id(made.key));
    const std::vector<std::string> gone(held_before.begin(), held_before.end());
    for (const db::KeptAccount& visited : since) MORVEL_TRY_VOID(db::forget_kept_records(conn, visited.account, gone));
    return {};
  }

  // The library against the shadow, before anything pulled is applied: what
  // changed here since the last pass is stamped with when it was made, so
  // the merge weighs it against what came in instead of writing over it.
  // Only a thing the shadow knows can carry a change made here; while the
  // library joins, one it does not know that the account also holds takes
  // the account's copy, and one the account may still hold (the pull
  // stopped short) waits for the rest of the pull.
  Result<void> stamp_local_changes(db::LocalRecords& local, const std::vector<IdRecord>& incoming,
                                   bool pull_complete) {
    std::unordered_set<std::string_view> brought;
    if (joining) {
      for (const auto& [id, record] : incoming) brought.insert(id);
    }
    std::unordered_set<std::string> seen;
    for (db::LocalRecord& made : local) {
      std::string id = record_id(made.key);
      seen.insert(id);
      auto held = shadow.find(id);
      if (held == shadow.end()) {
        if (joining) {
          auto here = changed_here.find(id);
          if (brought.contains(id)) {
            if (here != changed_here.end()) {
              ChangeMadeHere change = here->second;
              // Taken out, then made again: made here.
              if (change.kind == ChangeMadeHere::Kind::Removed) change = {ChangeMadeHere::Kind::Made, {}, {}};
              awaiting.insert_or_assign(id, std::pair(std::move(change), made.fields));
            }
            continue;
          }
          if (!pull_complete) continue;
          if (here != changed_here.end()) changed_here.erase(here);
        }
        MORVEL_TRY(Record sent, for_the_account(id, made));
        shadow[id] = ShadowEntry{std::move(sent), true, true, std::nullopt};
        continue;
      }
      ShadowEntry& entry = held->second;
      db::carry_first_written_fields(made.kind, entry.record.f, made.fields);
      if (local_fields_change(entry.record, made.fields, false)) {
        MORVEL_TRY(NotedEdits when, noted(made.key));
        if (auto changed = apply_local_fields(entry.record, made.fields, false, clock, now, when.past(entry.record))) {
          entry.record = std::move(*changed);
          entry.dirty = true;
        }
      }
      entry.local = true;
    }
    if (joining) MORVEL_TRY_VOID(removals_made_here(seen, brought, pull_complete));
    for (auto& [id, entry] : shadow) {
      if (seen.contains(id) || !entry.local || is_deleted(entry.record)) continue;
      entry.local = false;
      auto hash = db::record_photo_hash(entry.record.kind, json(entry.record.f));
      if (hash && !photos.contains(*hash)) {
        // The photo left this library: other computers keep the record.
        settled.insert(id);
        continue;
      }
      MORVEL_TRY(NotedEdits when, noted_for(entry.record));
      if (auto removed = apply_local_fields(entry.record, json(fields_without_deleted(entry.record)), true, clock,
                                            now, when.past(entry.record))) {
        entry.record = std::move(*removed);
        entry.dirty = true;
      }
    }
    return {};
  }

  // The thing `id` as the copy the join compared the library with last
  // synced it; none where that copy is not kept, or holds it not or removed.
  Result<std::optional<Record>> as_last_synced(const std::string& id, std::string_view kind) {
    if (!compared) return std::nullopt;
    MORVEL_TRY(auto body, compared->body(id));
    if (!body) return std::nullopt;
    auto record = read_record(*body);
    if (!record || is_deleted(*record) || record->kind != kind || !record_names_its_id(*record, id)) {
      return std::nullopt;
    }
    return std::move(*record);
  }

  // The record of a thing the library holds and the account lacks: the
  // thing as last synced, stamps and all, with only what was changed here
  // since stamped, when it was made; a thing made here since is stamped
  // whole. So a value this computer merely carried over outranks no change
  // made elsewhere before the join.
  Result<Record> for_the_account(const std::string& id, const db::LocalRecord& made) {
    MORVEL_TRY(NotedEdits when, noted(made.key));
    MORVEL_TRY(std::optional<Record> synced, as_last_synced(id, made.kind));
    if (!synced) return new_record(made.kind, made.fields, clock, now, when.as_noted());
    json fields = made.fields;
    db::carry_first_written_fields(made.kind, synced->f, fields);
    if (auto changed = apply_local_fields(*synced, fields, false, clock, now, when.past(*synced))) {
      return std::move(*changed);
    }
    return std::move(*synced);
  }

  // Things taken out here since the last sync: the account's copy, when it
  // came, is deleted as it is merged; when the pull ended without one, the
  // account is told of the removal all the same, so that a computer joining
  // later with the thing unchanged gives way.
  Result<void> removals_made_here(const std::unordered_set<std::string>& seen,
                                  const std::unordered_set<std::string_view>& brought, bool pull_complete) {
    for (auto it = changed_here.begin(); it != changed_here.end();) {
      const auto& [id, change] = *it;
      if (change.kind != ChangeMadeHere::Kind::Removed || seen.contains(id)) {
        ++it;
      } else if (brought.contains(id)) {
        awaiting.insert_or_assign(id, std::pair(change, json::object()));
        ++it;
      } else if (!pull_complete) {
        ++it;
      } else {
        if (!shadow.contains(id)) {
          MORVEL_TRY(NotedEdits when, noted_for(*change.removed));
          shadow[id] = ShadowEntry{removal_for_account(change, when, clock, now), true, false, std::nullopt};
        }
        it = changed_here.erase(it);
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
        merged = record;
        // The library joins: the account's copy, with what was changed here
        // since the last sync stamped on it.
        if (auto here = awaiting.find(id); here != awaiting.end()) {
          MORVEL_TRY(NotedEdits when, noted_for(merged));
          if (auto mine = with_change_made_here(merged, here->second.first, here->second.second, when, clock, now)) {
            merged = std::move(*mine);
            dirty = true;
          }
        }
      }
      if (changes_library) {
        MORVEL_TRY(Written written, apply(id, merged, is_deleted(merged)));
        if (written == Written::HeldBack) {
          // The shadow keeps what the library shows, so nothing is taken
          // for a change made here; the copy that came in waits.
          unapplied[id] = write_record(record);
          continue;
        }
        local = written == Written::Yes;
        changed_here.erase(id);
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
      MORVEL_TRY(Written written, apply(id, entry.record, false));
      if (written == Written::Yes) entry.local = true;
    }
    return {};
  }

  // Each tag takes the spelling of the account's first record of it: the
  // one whose name was stamped earliest (a record without a stamp after
  // those with one, equal stamps by the text). The records are the same on
  // every computer once settled, so every computer shows one spelling,
  // whichever it wrote or heard of first.
  Result<void> settle_tag_spellings() {
    struct First {
      std::optional<ClockStamp> stamp;
      std::string name;
      bool before(const First& other) const {
        if (stamp.has_value() != other.stamp.has_value()) return stamp.has_value();
        return std::tie(stamp, name) < std::tie(other.stamp, other.name);
      }
    };
    std::unordered_map<std::string, First> first;
    for (const auto& [id, entry] : shadow) {
      const Record& record = entry.record;
      if (record.kind != "tag" || is_deleted(record)) continue;
      auto name = record.f.find("name");
      if (name == record.f.end() || !name->second.is_string()) continue;
      auto spelling = db::tag_record_spelling(name->second.get_ref<const std::string&>());
      if (!spelling) continue;
      First candidate{usable_stamp(record, "name"), std::move(*spelling)};
      auto [held, added] = first.try_emplace(db::tag_fold(candidate.name), candidate);
      if (!added && candidate.before(held->second)) held->second = std::move(candidate);
    }
    std::unordered_map<std::string, std::string> spellings;
    for (auto& [fold, chosen] : first) spellings.emplace(fold, std::move(chosen.name));
    return db::respell_tags(conn, spellings);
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

// What came in: the records held back by earlier passes, each merged with
// its newer copy when the pull brought one, then the rest of the pull.
std::vector<IdRecord> with_unapplied(const std::optional<std::string>& kept, const std::vector<IdRecord>& pulled) {
  if (!kept) return pulled;
  std::map<std::string, Record> held;
  const json stored = json::parse(*kept, nullptr, false);
  if (stored.is_object()) {
    for (const auto& [id, body] : stored.items()) {
      // Written by this code: only a damaged index gives a copy that does
      // not read, and it is dropped.
      if (!body.is_string()) continue;
      if (auto record = read_record(body.get_ref<const std::string&>())) held.emplace(id, std::move(*record));
    }
  }
  std::vector<IdRecord> incoming;
  for (const auto& [id, record] : pulled) {
    auto earlier = held.find(id);
    if (earlier == held.end()) continue;
    earlier->second = merge_records(earlier->second, record);
  }
  for (auto& [id, record] : held) incoming.emplace_back(id, std::move(record));
  for (const auto& [id, record] : pulled) {
    if (!held.contains(id)) incoming.emplace_back(id, record);
  }
  return incoming;
}

Result<void> store_unapplied(db::Connection& conn, const std::map<std::string, std::string>& unapplied,
                             bool were_any) {
  if (unapplied.empty()) return were_any ? db::delete_sync_state(conn, kUnapplied) : Result<void>();
  return db::set_sync_state(conn, kUnapplied, json(unapplied).dump());
}

// Kept while the library joins and something is left; gone once it joined.
Result<void> store_changes_made_here(db::Connection& conn, const ChangesMadeHere& changes, bool still_joining,
                                     bool were_any) {
  if (still_joining && !changes.empty()) {
    return db::set_sync_state(conn, db::kSyncChangedHere, write_changes_made_here(changes));
  }
  return were_any ? db::delete_sync_state(conn, db::kSyncChangedHere) : Result<void>();
}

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

// The pass's wall clock, never before 1970.
uint64_t clock_millis(int64_t now_ms) { return static_cast<uint64_t>(std::max<int64_t>(0, now_ms)); }

}  // namespace

bool record_names_its_id(const Record& record, std::string_view id) {
  auto key = db::sync_record_key(record.kind, json(record.f));
  return !key || record_id(*key) == id;
}

Result<MergeOutcome> merge_and_commit(db::Connection& conn, std::string_view device_id, const PulledRecords& pulled,
                                      int64_t now_ms, uint32_t reads_version) {
  Merge merge{.conn = conn, .clock = HybridClock(device_id, clock_millis(now_ms)), .now = clock_millis(now_ms)};
  MORVEL_TRY(auto tx, db::Transaction::begin(conn));
  MORVEL_TRY(auto unapplied, db::get_sync_state(conn, kUnapplied));
  std::vector<IdRecord> incoming = with_unapplied(unapplied, pulled.incoming);
  MORVEL_TRY_VOID(merge.load(incoming));
  MORVEL_TRY(db::LocalRecords local, db::local_sync_records(conn));
  MORVEL_TRY(auto last_synced, db::get_sync_state(conn, db::kSyncLastSynced));
  MORVEL_TRY(auto elsewhere, db::get_sync_state(conn, db::kSyncLastSyncedElsewhere));
  MORVEL_TRY(auto changed_here, db::get_sync_state(conn, db::kSyncChangedHere));
  if (changed_here) merge.changed_here = read_changes_made_here(*changed_here);
  // The rows of an earlier account were stamped under the device ids of
  // earlier sign-ins.
  MORVEL_TRY(StampDevices stamped_by, note_stamp_device(conn, merge.clock.device()));
  if (last_synced) {
    MORVEL_TRY(auto account, db::get_sync_state(conn, "account"));
    MORVEL_TRY(auto from, db::get_sync_state(conn, db::kSyncLastSyncedFrom));
    // Nothing taken out under another person's account is taken out here.
    if (elsewhere) drop_removals(merge.changed_here);
    LastSyncedCopy last{.whole = *last_synced == "whole", .devices = std::move(stamped_by)};
    MORVEL_TRY_VOID(merge.take_last_synced(local, std::move(last), account.value_or(""), from, elsewhere.has_value()));
    MORVEL_TRY_VOID(db::delete_sync_state(conn, db::kSyncLastSynced));
    if (elsewhere) MORVEL_TRY_VOID(db::delete_sync_state(conn, db::kSyncLastSyncedElsewhere));
    if (from) MORVEL_TRY_VOID(db::delete_sync_state(conn, db::kSyncLastSyncedFrom));
    // The copy of the account joined itself is let go as the join takes it;
    // another stays kept, to be read while the join lasts.
    if (from && from != account) {
      MORVEL_TRY_VOID(db::set_sync_state(conn, db::kSyncComparedWith, *from));
    } else {
      MORVEL_TRY_VOID(db::delete_sync_state(conn, db::kSyncComparedWith));
    }
  }
  MORVEL_TRY(auto compared_with, db::get_sync_state(conn, db::kSyncComparedWith));
  if (compared_with) merge.compared.emplace(conn, *compared_with);
  MORVEL_TRY_VOID(merge.stamp_local_changes(local, incoming, pulled.complete));
  MORVEL_TRY_VOID(merge.merge_incoming(std::move(incoming)));
  MORVEL_TRY_VOID(merge.retry_waiting());
  MORVEL_TRY_VOID(merge.settle_tag_spellings());
  MORVEL_TRY_VOID(merge.store_shadow());
  MORVEL_TRY_VOID(merge.keep_clock());
  MORVEL_TRY_VOID(db::set_sync_state(conn, kCursor, std::to_string(pulled.cursor)));
  MORVEL_TRY_VOID(store_held_back(conn, pulled, reads_version));
  MORVEL_TRY_VOID(store_unapplied(conn, merge.unapplied, unapplied.has_value()));
  // A record held back is the account's copy still to come: until it goes
  // in, the library's own copy of that thing is no change made here.
  const bool joined = pulled.complete && merge.unapplied.empty();
  if (merge.joining && joined) {
    MORVEL_TRY_VOID(db::delete_sync_state(conn, db::kSyncJoining));
    if (compared_with) MORVEL_TRY_VOID(db::delete_sync_state(conn, db::kSyncComparedWith));
  }
  MORVEL_TRY_VOID(store_changes_made_here(conn, merge.changed_here, merge.joining && !joined,
                                          changed_here.has_value()));
  MORVEL_TRY_VOID(tx.commit());
  return std::move(merge.out);
}

Result<void> stamp_changes_made_here(db::Connection& conn, std::string_view device_id, std::string_view account,
                                     int64_t now_ms) {
  Merge merge{.conn = conn, .clock = HybridClock(device_id, clock_millis(now_ms)), .now = clock_millis(now_ms)};
  MORVEL_TRY(auto tx, db::Transaction::begin(conn));
  MORVEL_TRY(auto synced_for, db::get_sync_state(conn, "account"));
  MORVEL_TRY(auto last_synced, db::get_sync_state(conn, db::kSyncLastSynced));
  // The shadow is not this account's yet: the join's first pass compares
  // the library with what was last synced, when it can pull.
  if (synced_for != account || last_synced) return {};
  MORVEL_TRY_VOID(merge.load({}));
  MORVEL_TRY(db::LocalRecords local, db::local_sync_records(conn));
  MORVEL_TRY_VOID(note_stamp_device(conn, merge.clock.device()));
  // While the library joins, a thing the shadow does not know waits for the
  // pull, as it does in a pass that stops short.
  MORVEL_TRY_VOID(merge.stamp_local_changes(local, {}, false));
  MORVEL_TRY_VOID(merge.store_shadow());
  MORVEL_TRY_VOID(merge.keep_clock());
  return tx.commit();
}

}  // namespace morvel::cloud
