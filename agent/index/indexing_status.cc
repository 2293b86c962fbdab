#include "agent/index/indexing_status.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "db/settings.h"
#include "db/space.h"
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
  // A photo a pass gave up on is handled as far as that pass goes: it stays
  // out of the pass until its file changes, and "failed" reports it.
  const int64_t indexed = total - t.not_indexed + t.index_given_up;
  const int64_t texted = total - t.not_texted + t.text_given_up;
  const int64_t faced = total - t.not_faced + t.faces_given_up;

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

namespace {

// What the models folder and the runtime folder held when last looked at.
struct ModelFolderView {
  std::vector<ModelStatus> groups;  // `fetching` is filled per answer
  bool text_files = false;          // every text-recognition file is there
  bool face_files = false;          // both face files are there
  bool content_model = false;       // the content text model is there
  bool runtime = false;             // the inference runtime library is there
};

ModelFolderView look_at_models(const StatusSources& s) {
  ModelFolderView view;
  for (const scan::ModelGroup& group : scan::model_groups()) {
    ModelStatus model;
    model.id = std::string(group.name);
    model.present = scan::group_files_present(group.files, s.models);
    model.outstanding = scan::group_bytes_missing(group.files, s.models);
    model.bytes = catalogue_bytes(group.files);
    if (group.name == "text") view.text_files = model.present;
    if (group.name == "faces") view.face_files = model.present;
    view.groups.push_back(std::move(model));
  }
  view.content_model = scan::existing_model_path(s.models, scan::kContentTextModel).has_value();
  view.runtime = s.runtime_library_present && s.runtime_library_present();
  return view;
}

// Which groups are being fetched; the downloads lock is taken per group and
// never with another held.
std::vector<bool> groups_fetching(DownloadSet& downloads) {
  std::vector<bool> fetching;
  for (const scan::ModelGroup& group : scan::model_groups())
    fetching.push_back(is_downloading(downloads, std::string(group.name)));
  return fetching;
}

// What the index says: the counts and the face-finding switch.
struct LibraryFacts {
  db::LibraryTotals totals;
  bool faces_on = false;
};

Result<LibraryFacts> read_library_facts(db::Connection& conn) {
  LibraryFacts facts;
  MORVEL_TRY(facts.totals, db::library_totals(conn));
  MORVEL_TRY(facts.faces_on, db::faces_find_enabled(conn));
  return facts;
}

IndexingStatus compose(const LibraryFacts& facts, const ModelFolderView& view, const std::vector<bool>& fetching,
                       const StatusSources& s) {
  IndexingStatus status;
  const db::LibraryTotals& totals = facts.totals;
  status.total = totals.photos;
  status.indexed = totals.photos - totals.not_indexed;
  status.texted = totals.photos - totals.not_texted;
  status.faced = totals.photos - totals.not_faced;
  status.embedded = totals.photos - totals.not_embedded;
  status.failed = totals.failed;

  const PassReadiness ready{.text = view.text_files, .faces = view.face_files && facts.faces_on};
  const Progress progress = library_progress(totals, ready);
  status.fraction = progress.fraction;
  status.complete = progress.complete;

  // Single bytes written by other threads, read without a lock.
  status.phase = phase_name(s.phase->value.load(std::memory_order_relaxed));
  status.pace = status_pace(*s.control);
  status.paused = s.control->is_paused();

  status.can_search_by_content = view.content_model;
  status.models = view.groups;
  for (std::size_t i = 0; i < status.models.size() && i < fetching.size(); ++i) status.models[i].fetching = fetching[i];

  status.can_run_models = view.runtime;
  status.installing_models = s.installing->load(std::memory_order_acquire);
  status.faces_on = facts.faces_on;
  status.cleanup = cleanup_status_json(*s.upkeep, *s.control);
  return status;
}

// What "status" keeps between requests, so that a client polling it costs
// neither a look at every model file nor a count over the whole library
// when nothing changed: the models folder is looked at again at most once
// a second (and at once when a fetch began or ended), the library's counts
// only when another connection committed to the index since.
class StatusMemory {
 public:
  explicit StatusMemory(StatusSources sources) : sources_(std::move(sources)) {}

  Result<IndexingStatus> read(db::Connection& read_only) {
    std::lock_guard lock(lock_);
    std::vector<bool> fetching = groups_fetching(*sources_.downloads);
    const auto now = std::chrono::steady_clock::now();
    if (!view_ || now - viewed_at_ >= kModelsLookedAtMost || fetching != fetching_then_) {
      view_ = look_at_models(sources_);
      viewed_at_ = now;
      fetching_then_ = fetching;
    }
    // The counter moves with every commit of another connection; this one
    // only reads.
    MORVEL_TRY(int64_t version, db::pragma_integer(read_only, "data_version"));
    if (!facts_ || facts_conn_ != &read_only || facts_version_ != version) {
      facts_.reset();
      MORVEL_TRY(LibraryFacts facts, read_library_facts(read_only));
      facts_ = facts;
      facts_conn_ = &read_only;
      facts_version_ = version;
    }
    return compose(*facts_, *view_, fetching, sources_);
  }

 private:
  static constexpr std::chrono::seconds kModelsLookedAtMost{1};

  const StatusSources sources_;
  std::mutex lock_;
  std::optional<ModelFolderView> view_;
  std::chrono::steady_clock::time_point viewed_at_;
  std::vector<bool> fetching_then_;
  std::optional<LibraryFacts> facts_;
  const db::Connection* facts_conn_ = nullptr;
  int64_t facts_version_ = 0;
};

}  // namespace

Result<IndexingStatus> indexing_status(db::Connection& conn, const StatusSources& s) {
  MORVEL_TRY(LibraryFacts facts, read_library_facts(conn));
  return compose(facts, look_at_models(s), groups_fetching(*s.downloads), s);
}

std::function<Result<proto::Json>(db::Connection& read_only)> status_reader(StatusSources sources) {
  auto memory = std::make_shared<StatusMemory>(std::move(sources));
  return [memory](db::Connection& read_only) -> Result<proto::Json> {
    MORVEL_TRY(IndexingStatus status, memory->read(read_only));
    return proto::indexing_status_json(status);
  };
}

}  // namespace morvel::agent
