/*
 * Reads and writes a join's state kept in the index: the space-separated device ids that stamped
 * this computer's changes, the kept copies of accounts synced since, and the changes kept with a
 * copy.
 */
#include "cloud/sync_kept.h"

#include <algorithm>
#include <ranges>
#include <string>

#include "db/sync_accounts.h"

namespace morvel::cloud {

StampDevices read_stamp_devices(std::string_view noted) {
  StampDevices devices;
  // Runs of spaces give empty parts, which are skipped, so empty text gives no devices.
  for (auto part : std::views::split(noted, ' ')) {
    if (!part.empty()) devices.emplace_back(part.begin(), part.end());
  }
  return devices;
}

Result<StampDevices> note_stamp_device(db::Connection& conn, std::string_view device) {
  MORVEL_TRY(auto noted, db::get_sync_state(conn, db::kSyncStampDevice));
  StampDevices devices = read_stamp_devices(noted.value_or(""));
  if (std::ranges::find(devices, device) != devices.end()) return devices;
  // A new device is appended after a space to the text as noted, or stands alone when none was
  // noted.
  const std::string all = devices.empty() ? std::string(device) : *noted + " " + std::string(device);
  MORVEL_TRY_VOID(db::set_sync_state(conn, db::kSyncStampDevice, all));
  // The list returned holds the new device only when it is the first; otherwise it holds only the
  // earlier ones.
  if (devices.empty()) devices.emplace_back(device);
  return devices;
}

Result<void> leave_out_what_others_brought(db::Connection& conn, std::string_view from, ChangesMadeHere& changes,
                                           const db::LocalRecords& local, const std::optional<ClockStamp>& compared) {
  MORVEL_TRY(auto since, db::accounts_kept_since(conn, from));
  for (const db::KeptAccount& kept : since) {
    // Once every change is left out, no further copy is loaded.
    if (changes.empty()) break;
    MORVEL_TRY(auto rows, db::load_kept_copy(conn, kept.account));
    SyncedSince account{.devices = read_stamp_devices(kept.stamp_device.value_or(""))};
    for (db::ShadowRow& row : rows) {
      if (!changes.contains(row.id)) continue;
      if (auto record = read_record(row.body)) account.records.emplace(std::move(row.id), std::move(*record));
    }
    leave_out_brought(changes, account, local, compared);
  }
  return {};
}

Result<void> keep_removals_for(db::Connection& conn, std::string_view from, const ChangesMadeHere& removals) {
  if (removals.empty()) return {};
  MORVEL_TRY(auto kept, db::kept_changes(conn, from));
  ChangesMadeHere all = kept ? read_changes_made_here(*kept) : ChangesMadeHere{};
  // A removal passed in replaces any change kept earlier for the same id.
  for (const auto& [id, change] : removals) all.insert_or_assign(id, change);
  return db::keep_changes(conn, from, write_changes_made_here(all));
}

}  // namespace morvel::cloud
