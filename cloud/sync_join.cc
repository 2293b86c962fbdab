#include "cloud/sync_join.h"

#include <algorithm>
#include <unordered_set>

namespace morvel::cloud {
namespace {

using nlohmann::json;

bool stamped_here(const Record& record, const std::string& name, const StampDevices& devices) {
  auto stamp = usable_stamp(record, name);
  return stamp && std::ranges::find(devices, stamp->device) != devices.end();
}

// The fields of `library` that differ from the copy last synced, or that
// this computer stamped and the service had not taken yet (a dirty row).
std::vector<std::string> fields_changed(const LastSynced& last, const db::LocalRecord& made,
                                        const StampDevices& devices) {
  json library = made.fields;
  // A tag's spelling and when a photo joined a memory are kept as first
  // written: a difference there is none made here.
  db::carry_first_written_fields(made.kind, last.record.f, library);
  std::vector<std::string> changed;
  for (const auto& [name, value] : library.get_ref<const json::object_t&>()) {
    auto synced = last.record.f.find(name);
    if (synced == last.record.f.end() || synced->second != value ||
        (last.dirty && stamped_here(last.record, name, devices))) {
      changed.push_back(name);
    }
  }
  return changed;
}

// Whether a thing the last sync knew, gone from the library, was taken out
// here since: it was in the library then and its photo (if it has one) is
// still here, or this computer's own removal had not reached the service.
bool removed_since(const LastSynced& last, const db::PhotoIdsByHash& photos, const StampDevices& devices) {
  if (is_deleted(last.record)) return last.dirty && stamped_here(last.record, "deleted", devices);
  if (!last.local) return false;
  auto hash = db::record_photo_hash(last.record.kind, json(last.record.f));
  return !hash || photos.contains(*hash);
}

// The fields of `made` whose library value `record` (an account's copy)
// holds as another of that account's computers stamped it.
std::unordered_set<std::string> brought_fields(const Record& record, const StampDevices& devices,
                                               const db::LocalRecord& made) {
  std::unordered_set<std::string> brought;
  json library = made.fields;
  db::carry_first_written_fields(made.kind, record.f, library);
  for (const auto& [name, value] : library.get_ref<const json::object_t&>()) {
    auto held = record.f.find(name);
    if (held != record.f.end() && held->second == value && !stamped_here(record, name, devices)) brought.insert(name);
  }
  return brought;
}

// Whether all that was changed here to `made` came in as `record` holds it:
// what did not is left in `change`.
bool all_brought(ChangeMadeHere& change, const Record& record, const StampDevices& devices,
                 const db::LocalRecord& made) {
  if (is_deleted(record)) return false;
  const auto brought = brought_fields(record, devices, made);
  if (change.kind == ChangeMadeHere::Kind::Made) {
    return std::ranges::all_of(made.fields.get_ref<const json::object_t&>(),
                               [&](const auto& field) { return brought.contains(field.first); });
  }
  std::erase_if(change.fields, [&](const std::string& name) { return brought.contains(name); });
  return change.fields.empty();
}

}  // namespace

ChangesMadeHere changes_since_last_sync(const LastSyncedCopy& last, const db::LocalRecords& local,
                                        const db::PhotoIdsByHash& photos) {
  // A computer that never synced knows nothing of what it changed.
  const bool whole = last.whole && !last.rows.empty();
  ChangesMadeHere changes;
  std::unordered_set<std::string> seen;
  for (const db::LocalRecord& made : local) {
    std::string id = record_id(made.key);
    seen.insert(id);
    auto synced = last.rows.find(id);
    if (synced == last.rows.end() ? whole : is_deleted(synced->second.record)) {
      changes[id] = {ChangeMadeHere::Kind::Made, {}, std::nullopt};
    } else if (synced != last.rows.end()) {
      auto fields = fields_changed(synced->second, made, last.devices);
      if (!fields.empty()) changes[id] = {ChangeMadeHere::Kind::Fields, std::move(fields), std::nullopt};
    }
  }
  for (const auto& [id, synced] : last.rows) {
    if (!seen.contains(id) && removed_since(synced, photos, last.devices)) {
      changes[id] = {ChangeMadeHere::Kind::Removed, {}, synced.record};
    }
  }
  return changes;
}

void leave_out_brought(ChangesMadeHere& changes, const SyncedSince& account, const db::LocalRecords& local,
                       const std::optional<ClockStamp>& compared) {
  for (const db::LocalRecord& made : local) {
    auto change = changes.find(record_id(made.key));
    if (change == changes.end()) continue;
    auto there = account.records.find(change->first);
    if (there != account.records.end() && all_brought(change->second, there->second, account.devices, made)) {
      changes.erase(change);
    }
  }
  std::erase_if(changes, [&](const auto& entry) {
    if (entry.second.kind != ChangeMadeHere::Kind::Removed) return false;
    auto there = account.records.find(entry.first);
    if (there == account.records.end() || !is_deleted(there->second)) return false;
    auto removed = usable_stamp(there->second, "deleted");
    return !stamped_here(there->second, "deleted", account.devices) || (removed && compared && *removed <= *compared);
  });
}

std::optional<ClockStamp> latest_stamp(const LastSyncedCopy& copy) {
  std::optional<ClockStamp> latest;
  for (const auto& [id, row] : copy.rows) {
    for (const auto& [name, text] : row.record.t) {
      auto stamp = usable_stamp(row.record, name);
      if (stamp && (!latest || *stamp > *latest)) latest = std::move(stamp);
    }
  }
  return latest;
}

void drop_removals(ChangesMadeHere& changes) {
  std::erase_if(changes, [](const auto& entry) { return entry.second.kind == ChangeMadeHere::Kind::Removed; });
}

std::optional<Record> with_change_made_here(const Record& account, const ChangeMadeHere& change, const json& library,
                                            const NotedEdits& noted, HybridClock& clock, uint64_t now) {
  json fields = json::object();
  bool deleted = false;
  switch (change.kind) {
    case ChangeMadeHere::Kind::Removed:
      fields = fields_without_deleted(account);
      deleted = true;
      break;
    case ChangeMadeHere::Kind::Made:
      fields = library;
      break;
    case ChangeMadeHere::Kind::Fields:
      for (const std::string& name : change.fields) {
        if (auto value = library.find(name); value != library.end()) fields[name] = *value;
      }
      // A deletion on the account still wins over an edit made here, as it
      // does between computers in step.
      deleted = is_deleted(account);
      break;
  }
  // The change as made to a copy without the account's stamps of what it
  // changes, each field stamped when it was changed here; merged with the
  // account's copy, the later change of each field wins.
  Record base = account;
  for (const auto& [name, value] : fields.get_ref<const json::object_t&>()) base.t.erase(name);
  base.t.erase("deleted");
  auto mine = apply_local_fields(base, fields, deleted, clock, now, noted.as_noted());
  if (!mine) return std::nullopt;
  Record merged = merge_records(account, *mine);
  if (records_equal(merged, account)) return std::nullopt;
  return merged;
}

Record removal_for_account(const ChangeMadeHere& change, const NotedEdits& noted, HybridClock& clock,
                           uint64_t now) {
  const Record& last = *change.removed;
  return apply_local_fields(last, json(fields_without_deleted(last)), true, clock, now, noted.past(last))
      .value_or(last);
}

std::string write_changes_made_here(const ChangesMadeHere& changes) {
  json out = json::object();
  for (const auto& [id, change] : changes) {
    switch (change.kind) {
      case ChangeMadeHere::Kind::Fields: out[id] = {{"fields", change.fields}}; break;
      case ChangeMadeHere::Kind::Made: out[id] = {{"made", true}}; break;
      case ChangeMadeHere::Kind::Removed: out[id] = {{"removed", write_record(*change.removed)}}; break;
    }
  }
  return out.dump();
}

ChangesMadeHere read_changes_made_here(std::string_view text) {
  ChangesMadeHere changes;
  const json stored = json::parse(text, nullptr, false);
  if (!stored.is_object()) return changes;
  for (const auto& [id, entry] : stored.items()) {
    if (!entry.is_object()) continue;
    if (auto fields = entry.find("fields"); fields != entry.end() && fields->is_array()) {
      ChangeMadeHere change;
      for (const json& name : *fields) {
        if (name.is_string()) change.fields.push_back(name.get<std::string>());
      }
      changes[id] = std::move(change);
    } else if (entry.contains("made")) {
      changes[id] = {ChangeMadeHere::Kind::Made, {}, std::nullopt};
    } else if (auto removed = entry.find("removed"); removed != entry.end() && removed->is_string()) {
      if (auto record = read_record(removed->get_ref<const std::string&>())) {
        changes[id] = {ChangeMadeHere::Kind::Removed, {}, std::move(*record)};
      }
    }
  }
  return changes;
}

}  // namespace morvel::cloud
