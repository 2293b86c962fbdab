// What the request handler asks of upkeep for the library: folder removals
// and the folders they hide, the "library" event, the index's space figures
// and the disk's free space, the thumbnail cache cap and compacting. The
// upkeep worker does the work; these record the request and queue it.
//
//   queue_folder_removal(*upkeep, id);
//   publish_library_state(rw, out, *upkeep);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/upkeep/upkeep.h"
#include "core/error.h"
#include "db/folders.h"
#include "db/space.h"
#include "db/sqlite.h"
#include "proto/json_fwd.h"
#include "proto/output.h"

namespace morvel::agent {

// The ids of the folders whose removal is under way, ascending.
std::vector<int64_t> hidden_folder_ids(Upkeep& upkeep);

// Hides the folder at once and queues the job that deletes its photos from
// the index. False when upkeep has stopped and the job could not be queued
// (the folder stays hidden; the next start queues interrupted removals).
bool queue_folder_removal(Upkeep& upkeep, int64_t folder_id);

// [{"id", "path", "photos"}, ...], one per folder, in the given order.
proto::Json removing_folders_json(const std::vector<db::RemovedFolderRow>& folders);

// The removed folders that still hold photos.
std::vector<db::RemovedFolderRow> still_removing(std::vector<db::RemovedFolderRow> folders);

// Publishes "library" with {"removing", "thumbnailBytes", "thumbnailCap"}.
// When the folders cannot be read nothing is published (logged): the event
// is a courtesy and never fails the request that caused it.
void publish_library_state(db::Connection& conn, const proto::OutputSender& out, Upkeep& upkeep);

// Publishes "library" with only {"thumbnailBytes", "thumbnailCap"}.
void publish_thumbnail_state(const proto::OutputSender& out, Upkeep& upkeep);

// Measures the thumbnail cache into the shared thumbnail bytes.
void measure_thumbnail_cache(Upkeep& upkeep, const std::filesystem::path& cache);

// The free bytes of the volume holding `folder`: MORVEL_FREE_DISK when set
// (a decimal count, blanks around it and a leading "+" allowed; anything else
// is unmeasurable and the volume is not asked), else the file system's
// report for unprivileged use. None when it cannot be measured.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder);

// The unsigned decimal an environment variable holds (blanks around it and a
// leading "+" allowed); none when unset or anything else.
std::optional<uint64_t> env_decimal(const char* name);

// Free disk compacting needs: VACUUM writes a full copy of the live pages and
// the write-ahead log may hold another, plus a reserve.
uint64_t compact_needs_bytes(const db::SpaceStats& stats);

// The folder holding the index file; "." for a bare file name.
std::filesystem::path index_folder(const std::filesystem::path& index_path);

// The offer to compact an index so measured: null when it frees space by
// itself, or less than 100,000,000 bytes or a tenth of the file is free;
// else {"available" (null when unmeasurable), "frees", "needs"}.
proto::Json compact_offer(const db::SpaceStats& stats, std::optional<uint64_t> available);

// {"available", "compact", "fileBytes", "freeBytes", "incremental"}: the
// disk's free bytes by the index (null when unmeasurable), the offer to
// compact, the index's size, its free pages in bytes, and whether it frees
// space by itself (incremental vacuum). Null when the index cannot be
// measured (logged).
proto::Json space_report(db::Connection& conn, const std::filesystem::path& index_path);

// Stores "thumbnails.cap" (decimal), hands the new cap to upkeep, sets the
// budget clock (the indexer queues no housekeeping for the next 600 s) and
// queues housekeeping, which trims the cache to it. A failed write changes
// nothing.
Result<void> set_thumbnail_cap(Upkeep& upkeep, db::Connection& conn, uint64_t bytes);

// Closes the write gate, records the compacting request with the space it is
// expected to give back and queues the job. When the job cannot be queued the
// record is cleared, the gate reopened, and false returned.
bool start_compacting(Upkeep& upkeep, uint64_t bytes_expected_back);

}  // namespace morvel::agent
