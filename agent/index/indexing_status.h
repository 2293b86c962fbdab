// The indexing status: how far the library has been analysed, what the
// indexer is doing and at what pace, which model groups are there, missing or
// being fetched, and the cleanup state. It answers the "status" request.
//
//   StatusSources sources{.models = models, .control = control, ...};
//   loop.indexing_status = status_reader(sources);   // the request loop's "status"
//
// Fraction and completeness leave out every pass that cannot run (its models
// are missing, or face finding is off), so such a pass neither holds the
// fraction back nor keeps the library from being complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/index/model_downloads.h"
#include "agent/index/records.h"
#include "agent/index_control.h"
#include "agent/upkeep/upkeep.h"
#include "core/error.h"
#include "db/folders.h"
#include "db/sqlite.h"
#include "proto/message.h"
#include "scan/models.h"

namespace morvel::agent {

// Which analysis passes can run at all.
struct PassReadiness {
  bool text = false;   // the three text-recognition files are present
  bool faces = false;  // both face files are present and finding faces is on
};

// A failed read of the face-finding setting reads as "faces not ready".
PassReadiness pass_readiness(const std::filesystem::path& models, db::Connection& conn);

struct Progress {
  float fraction = 1;
  bool complete = true;
};

// Fraction done over the passes that can run, in [0, 1]; 1 for an empty
// library. Complete when every runnable pass has seen every photo: done it,
// or given up on it (its failure recorded).
Progress library_progress(const db::LibraryTotals& totals, PassReadiness ready);

// The phase byte's name; a byte outside 0..5 reads as "idle".
std::string_view phase_name(uint8_t phase);

// "yield" while a voice search keeps the indexer busy, else the pace's name.
std::string_view status_pace(const IndexControl& control);

// What the status reads besides the index. Every handle must be set.
struct StatusSources {
  std::filesystem::path models;
  std::shared_ptr<const IndexControl> control;
  std::shared_ptr<const IndexPhase> phase;
  std::shared_ptr<DownloadSet> downloads;
  // Raised while the models archive that ships with the agent is expanded.
  std::shared_ptr<const std::atomic<bool>> installing;
  std::shared_ptr<Upkeep> upkeep;
  // Whether the inference runtime library is in its folder.
  std::function<bool()> runtime_library_present;
};

// The full snapshot. Fails when the library's counts or the face-finding
// setting cannot be read.
Result<IndexingStatus> indexing_status(db::Connection& conn, const StatusSources& sources);

// The "status" request's reader over the request loop's connection: the
// snapshot in its JSON form. It answers from what it already knows: the
// models folder is looked at again at most once a second, or when a fetch
// began or ended; the library's counts are read again only when another
// connection committed to the index (the connection given only reads).
std::function<Result<proto::Json>(db::Connection& read_only)> status_reader(StatusSources sources);

}  // namespace morvel::agent
