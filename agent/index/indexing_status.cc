#include "agent/index/indexing_status.h"

#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "db/settings.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

uint64_t catalogue_bytes(std::span<const scan::ModelFile> files) {
  uint64_t sum = 0;
  for (const scan::ModelFile& file : files) sum += file.size;
  return sum;
}

}  // namespace

PassReadiness pass_readiness(const std::filesystem::path& models, db::Connection& conn) {
  PassReadiness ready;
  ready.text = scan::group_files_present(scan::model_group("text")->files, models);
  if (scan::group_files_present(scan::model_group("faces")->files, models)) {
    auto on = db::faces_find_enabled(conn);
    ready.faces = on && *on;
  }
  return ready;
}

Progress library_progress(const db::LibraryTotals& t, PassReadiness ready) {
  const int64_t total = t.photos;
  const int64_t indexed = total - t.not_indexed;
  const int64_t texted = total - t.not_texted;
  const int64_t faced = total - t.not_faced;

  Progress p;
  p.complete = indexed >= total && (!ready.text || texted >= total) && (!ready.faces || faced >= total);
  if (total == 0) {
    p.fraction = 1;
    return p;
  }
  const int64_t done = indexed + (ready.text ? texted : 0) + (ready.faces ? faced : 0);
  const int64_t passes = 1 + (ready.text ? 1 : 0) + (ready.faces ? 1 : 0);
  float fraction = static_cast<float>(done) / static_cast<float>(total * passes);
  if (!(fraction >= 0)) fraction = 0;  // written so that a NaN becomes 0 too
  if (fraction > 1) fraction = 1;
  p.fraction = fraction;
  return p;
}

std::string_view phase_name(uint8_t phase) {
  switch (phase) {
    case 1: return "walking";
    case 2: return "indexing";
    case 3: return "reading";
    case 4: return "faces";
    case 5: return "grouping";
    default: return "idle";
  }
}

std::string_view status_pace(const IndexControl& control) {
  return control.is_busy() ? pace_name(Pace::Yield) : pace_name(control.current_pace());
}

Result<IndexingStatus> indexing_status(db::Connection& conn, const StatusSources& s) {
  IndexingStatus status;
  MORVEL_TRY(db::LibraryTotals totals, db::library_totals(conn));
  status.total = totals.photos;
  status.indexed = totals.photos - totals.not_indexed;
  status.texted = totals.photos - totals.not_texted;
  status.faced = totals.photos - totals.not_faced;
  status.embedded = totals.photos - totals.not_embedded;
  status.failed = totals.failed;

  const Progress progress = library_progress(totals, pass_readiness(s.models, conn));
  status.fraction = progress.fraction;
  status.complete = progress.complete;

  // Single bytes written by other threads, read without a lock.
  status.phase = phase_name(s.phase->value.load(std::memory_order_relaxed));
  status.pace = status_pace(*s.control);
  status.paused = s.control->is_paused();

  status.can_search_by_content = scan::existing_model_path(s.models, scan::kContentTextModel).has_value();

  for (const scan::ModelGroup& group : scan::model_groups()) {
    ModelStatus model;
    model.id = std::string(group.name);
    model.present = scan::group_files_present(group.files, s.models);
    model.outstanding = scan::group_bytes_missing(group.files, s.models);
    model.bytes = catalogue_bytes(group.files);
    // The downloads lock is taken per group and never with another held.
    model.fetching = is_downloading(*s.downloads, model.id);
    status.models.push_back(std::move(model));
  }

  status.can_run_models = s.runtime_library_present && s.runtime_library_present();
  status.installing_models = s.installing->load(std::memory_order_acquire);

  MORVEL_TRY(status.faces_on, db::faces_find_enabled(conn));
  status.cleanup = cleanup_status_json(*s.upkeep, *s.control);
  return status;
}

std::function<Result<proto::Json>(db::Connection& read_only)> status_reader(StatusSources sources) {
  return [sources = std::move(sources)](db::Connection& read_only) -> Result<proto::Json> {
    MORVEL_TRY(IndexingStatus status, indexing_status(read_only, sources));
    return proto::indexing_status_json(status);
  };
}

}  // namespace morvel::agent
