// The index's space figures, the resumable state of a space-freeing run
// (setting "index.cleanup") and WAL checkpoints. Housekeeping frees space in
// steps with these; the status shows the figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

enum class AutoVacuum : int64_t { None = 0, Full = 1, Incremental = 2 };

struct SpaceStats {
  int64_t page_size = 0;
  int64_t page_count = 0;
  int64_t freelist_count = 0;
  AutoVacuum auto_vacuum = AutoVacuum::None;  // an unknown report reads as None
  bool operator==(const SpaceStats&) const = default;

  // page_size × page_count and page_size × freelist_count; a negative
  // figure counts as 0.
  uint64_t file_bytes() const { return positive(page_size) * positive(page_count); }
  uint64_t free_bytes() const { return positive(page_size) * positive(freelist_count); }
  // The pages in use (page_count − freelist_count), 0 when negative.
  uint64_t live_pages() const { return positive(page_count - freelist_count); }
  static uint64_t positive(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }
};

struct CleanupState {
  uint64_t total_pages = 0;  // pages the run means to free in all
  uint64_t freed_pages = 0;  // pages freed so far
  int64_t page_size = 0;     // read with the state, not stored in the setting
  bool operator==(const CleanupState&) const = default;
};

// The integer a PRAGMA answers (a decimal text answer is read too). Only the
// PRAGMAs the index reads by name are allowed: page_size, page_count,
// freelist_count, auto_vacuum, user_version, data_version, journal_mode,
// schema_version; any other name is refused without running anything.
Result<int64_t> pragma_integer(Connection& conn, std::string_view name);

Result<SpaceStats> space_stats(Connection& conn);

// The stored run, or nothing when there is none or it is damaged.
Result<std::optional<CleanupState>> read_cleanup_state(Connection& conn);
// Raises `state.total_pages` by the pages that became free during the run and
// stores the state. The caller deletes the setting when the run ends.
Result<void> record_cleanup_state(Connection& conn, CleanupState& state);

// Folds the write-ahead log into the main file and truncates it. True when
// the whole log was truncated (no reader kept it busy).
Result<bool> checkpoint_wal(Connection& conn);

}  // namespace morvel::db
