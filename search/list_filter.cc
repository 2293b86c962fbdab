#include "search/list_filter.h"

#include <algorithm>
#include <array>


namespace morvel::search {

// A statement gathering a condition's photos, reading no more than the
// bound: its last placeholder is the LIMIT.
struct ConditionRead {
  std::string sql;  // ends in " LIMIT ?"
  std::vector<db::SqlValue> values;
};
using Read = ConditionRead;

namespace {

// The photos of all `reads`, or none when they hold more than `most` rows.
Result<std::optional<db::PhotoSet>> read_bounded(db::Connection& conn, const std::vector<Read>& reads,
                                                 size_t most) {
  std::optional<db::PhotoSet> photos;
  size_t rows = 0;
  for (const Read& read : reads) {
    std::vector<db::SqlValue> values = read.values;
    values.emplace_back(sql_count(most + 1 - rows));
    MORVEL_TRY(db::GatheredPhotos more, db::gather_photos(conn, read.sql, values));
    // A read may name a photo twice (a photo's faces): the LIMIT counts rows.
    rows += more.rows;
    if (rows > most) return std::optional<db::PhotoSet>();
    photos = photos ? db::PhotoSet::set_union(*photos, more.photos) : std::move(more.photos);
  }
  return photos;
}

constexpr std::string_view kUnfaced = "SELECT id FROM photo INDEXED BY photo_todo_faces WHERE faced_at IS NULL LIMIT ?";
constexpr std::string_view kWithFaces = "SELECT photo_id FROM photo_face INDEXED BY photo_face_photo LIMIT ?";
constexpr std::string_view kWithText = "SELECT photo_id FROM photo_text LIMIT ?";

// A condition tested by a lookup of a small table or index of its own costs
// far less per candidate than a lookup of the photo row, so it is gathered
// only up to this fraction of the bound.
constexpr size_t kLookupCheaper = 4;

std::vector<db::SqlValue> int_values(const auto& list) {
  std::vector<db::SqlValue> values;
  for (const auto& v : list) values.emplace_back(static_cast<int64_t>(v));
  return values;
}

// The condition of one field alone, as filter_clauses writes it over p.
db::FilterSql row_clause(const db::PhotoFilter& f, void (*keep)(const db::PhotoFilter&, db::PhotoFilter&)) {
  db::PhotoFilter single;
  keep(f, single);
  return candidate_filter(single);
}

}  // namespace

// One condition of the filter: gathered from `reads` as the photos it
// passes (`in`) or turns away; else tested with `test`, which names the
// photo's id as "{id}" when it is a lookup of a small table or index of the
// condition's own (`probe`), and is over the photo row p otherwise.
struct ListFilter::Condition {
  bool in = true;
  std::vector<Read> reads;
  bool probe = false;
  std::string test;
  std::vector<db::SqlValue> values;
  bool gathered = false;
};

std::vector<ListFilter::Condition> ListFilter::conditions_of(const db::PhotoFilter& f) {
  std::vector<Condition> all;
  auto row = [&](bool in, std::vector<Read> reads, void (*keep)(const db::PhotoFilter&, db::PhotoFilter&)) {
    db::FilterSql clause = row_clause(f, keep);
    all.push_back({in, std::move(reads), false, std::move(clause.text), std::move(clause.values)});
  };
  auto probe = [&](bool in, std::vector<Read> reads, std::string test, std::vector<db::SqlValue> values) {
    all.push_back({in, std::move(reads), true, std::move(test), std::move(values)});
  };
  if (f.collection) {
    probe(true, {{"SELECT photo_id FROM collection_photo WHERE collection_id = ? LIMIT ?", {*f.collection}}},
          " AND EXISTS (SELECT 1 FROM collection_photo cp WHERE cp.collection_id = ? AND cp.photo_id = {id} LIMIT 1)",
          {*f.collection});
  }
  if (f.folder) {
    row(true, {{"SELECT id FROM photo INDEXED BY photo_folder WHERE folder_id = ? LIMIT ?", {*f.folder}}},
        [](const db::PhotoFilter& from, db::PhotoFilter& to) { to.folder = from.folder; });
  }
  const bool dated = f.captured_from || f.captured_to;
  std::string months_in = "CAST(strftime('%m', captured_at, 'unixepoch') AS INTEGER) IN (" +
                          sql_placeholders(f.months.size()) + ")";
  if (dated) {
    // A bound passes only photos with a capture time: filter_clauses
    // compares captured_at itself beside the date order's expression. The
    // months, when there are some, are read from the same index entries,
    // so a season of one year reads that year's photos only.
    Read read{"SELECT id FROM photo INDEXED BY photo_captured WHERE captured_at IS NOT NULL", {}};
    if (f.captured_from) read.sql += " AND captured_at >= ?", read.values.emplace_back(*f.captured_from);
    if (f.captured_to) read.sql += " AND captured_at <= ?", read.values.emplace_back(*f.captured_to);
    if (!f.months.empty()) {
      read.sql += " AND " + months_in;
      const auto months = int_values(f.months);
      read.values.insert(read.values.end(), months.begin(), months.end());
    }
    read.sql += " LIMIT ?";
    row(true, {read}, [](const db::PhotoFilter& from, db::PhotoFilter& to) {
      to.captured_from = from.captured_from;
      to.captured_to = from.captured_to;
      to.months = from.months;
    });
  } else if (!f.months.empty()) {
    row(true, {{"SELECT id FROM photo INDEXED BY photo_month WHERE " + months_in + " LIMIT ?", int_values(f.months)}},
        [](const db::PhotoFilter& from, db::PhotoFilter& to) { to.months = from.months; });
  }
  if (f.colour) {
    // Tested with the photo's row: the colour table is as large as the
    // photo table, so its lookup costs as much. Its EXISTS has a LIMIT, as
    // every test here: SQLite (3.51) turns one without into a join, whose
    // rows an OFFSET then counts, one per matching colour.
    const double coverage = db::colour_coverage(f);
    all.push_back({true,
                   {{"SELECT photo_id FROM photo_colour INDEXED BY photo_colour_bucket"
                     " WHERE bucket = ? AND coverage >= ? LIMIT ?",
                     {*f.colour, coverage}}},
                   false,
                   " AND EXISTS (SELECT 1 FROM photo_colour c WHERE c.photo_id = p.id AND c.bucket = ? AND"
                   " c.coverage >= ? LIMIT 1)",
                   {*f.colour, coverage}});
  }
  if (f.has_text) {
    probe(*f.has_text, {{std::string(kWithText), {}}},
          std::string(*f.has_text ? " AND " : " AND NOT ") +
              "EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = {id} LIMIT 1)",
          {});
  }
  // No faces, and a number of faces, count only on photos the faces pass
  // has seen.
  const bool no_faces = f.has_faces == false || f.face_count == 0u;
  if (f.has_faces == true) {
    probe(true, {{std::string(kWithFaces), {}}},
          " AND EXISTS (SELECT 1 FROM photo_face f WHERE f.photo_id = {id} LIMIT 1)", {});
  }
  if (no_faces) {
    probe(false, {{std::string(kWithFaces), {}}},
          " AND NOT EXISTS (SELECT 1 FROM photo_face f WHERE f.photo_id = {id} LIMIT 1)", {});
  }
  if (f.face_count && *f.face_count > 0) {
    // The face index holds a photo's faces together, so the photos come
    // counted one after another.
    probe(true,
          {{"SELECT photo_id FROM photo_face INDEXED BY photo_face_photo GROUP BY photo_id HAVING count(*) = ? LIMIT ?",
            {static_cast<int64_t>(*f.face_count)}}},
          " AND (SELECT count(*) FROM photo_face f WHERE f.photo_id = {id}) = ?",
          {static_cast<int64_t>(*f.face_count)});
  }
  if (no_faces || f.face_count) {
    all.push_back({false, {{std::string(kUnfaced), {}}}, false, " AND p.faced_at IS NOT NULL", {}});
  }
  std::vector<db::SqlValue> exts;
  for (const std::string& format : f.formats)
    for (std::string_view ext : db::format_extensions(format)) exts.emplace_back(std::string(ext));
  if (!exts.empty()) {
    const size_t n = exts.size();
    row(true, {{"SELECT id FROM photo INDEXED BY photo_ext WHERE ext IN (" + sql_placeholders(n) + ") LIMIT ?",
                std::move(exts)}},
        [](const db::PhotoFilter& from, db::PhotoFilter& to) { to.formats = from.formats; });
  }
  if (!f.excluded_folders.empty()) {
    row(false,
        {{"SELECT id FROM photo INDEXED BY photo_folder WHERE folder_id IN (" +
              sql_placeholders(f.excluded_folders.size()) + ") LIMIT ?",
          int_values(f.excluded_folders)}},
        [](const db::PhotoFilter& from, db::PhotoFilter& to) { to.excluded_folders = from.excluded_folders; });
  }
  return all;
}

ListFilter::ListFilter() = default;
ListFilter::~ListFilter() = default;
ListFilter::ListFilter(ListFilter&&) noexcept = default;
ListFilter& ListFilter::operator=(ListFilter&&) noexcept = default;

Result<ListFilter> ListFilter::gather(db::Connection& conn, const db::PhotoFilter& filter, size_t most) {
  ListFilter f;
  f.given_ = filter;
  f.conditions_ = conditions_of(filter);
  MORVEL_TRY_VOID(f.gather_up_to(conn, most));
  return f;
}

Result<void> ListFilter::widen(db::Connection& conn, size_t most) {
  if (most <= gathered_up_to_ || passes_nothing()) return {};
  return gather_up_to(conn, most);
}

Result<void> ListFilter::gather_up_to(db::Connection& conn, size_t most) {
  gathered_up_to_ = most;
  for (Condition& c : conditions_) {
    if (c.gathered) continue;
    MORVEL_TRY(auto photos, read_bounded(conn, c.reads, c.probe ? most / kLookupCheaper : most));
    if (!photos) continue;
    c.gathered = true;
    (c.in ? kept_in_ : kept_out_).push_back(std::move(*photos));
    // A condition that passes nothing settles the whole filter.
    if (c.in && kept_in_.back().empty()) break;
  }
  settle();
  return {};
}

void ListFilter::settle() {
  only_.reset();
  without_.reset();
  for (const db::PhotoSet& in : kept_in_) only_ = only_ ? db::PhotoSet::intersection(*only_, in) : in;
  for (const db::PhotoSet& out : kept_out_) without_ = without_ ? db::PhotoSet::set_union(*without_, out) : out;
  // Turned-away photos are taken out of the passing ones, so one set is
  // tested.
  if (only_ && without_) {
    only_ = only_->without(*without_);
    without_.reset();
  }
  probes_.clear();
  rows_.clear();
  probe_values_.clear();
  row_values_.clear();
  for (const Condition& c : conditions_) {
    if (c.gathered) continue;
    (c.probe ? probes_ : rows_) += c.test;
    auto& values = c.probe ? probe_values_ : row_values_;
    values.insert(values.end(), c.values.begin(), c.values.end());
  }
}

std::string ListFilter::probes_on(std::string_view id) const {
  std::string sql;
  for (size_t at = 0;;) {
    const size_t hole = probes_.find("{id}", at);
    sql += probes_.substr(at, hole - at);
    if (hole == std::string::npos) return sql;
    sql += id;
    at = hole + 4;
  }
}

std::string ListFilter::test_lookups(std::string_view id, Only only) const {
  std::string sql;
  if (only_ && only == Only::Test) sql += " AND photo_in(?, " + std::string(id) + ")";
  if (without_) sql += " AND NOT photo_in(?, " + std::string(id) + ")";
  return sql + probes_on(id);
}

void ListFilter::bind_lookups(SqlBinder& binder, Only only) const {
  if (only_ && only == Only::Test) binder.photos(*only_);
  if (without_) binder.photos(*without_);
  binder.values(probe_values_);
}

std::string ListFilter::test_id(std::string_view id, Only only) const {
  // A test, not a join, and with a LIMIT: SQLite turns an EXISTS without one
  // into a join, and a list read from an index in its own order (an IN over
  // several keys whose sort stops early) keeps that order only while its
  // own table is the innermost loop.
  std::string sql = test_lookups(id, only);
  if (!rows_.empty()) sql += " AND EXISTS (SELECT 1 FROM photo p WHERE p.id = " + std::string(id) + rows_ + " LIMIT 1)";
  return sql;
}

std::string ListFilter::test_photo(Only only) const { return test_lookups("p.id", only) + rows_; }

void ListFilter::bind(SqlBinder& binder, Only only) const {
  bind_lookups(binder, only);
  binder.values(row_values_);
}

Result<std::vector<int64_t>> ListFilter::first_passing(db::Connection& conn, std::span<const int64_t> ordered,
                                                       uint64_t wanted) const {
  // The ids as one value: a deep page's batch can hold more than a
  // statement takes.
  MORVEL_TRY(auto stmt,
             conn.prepare(std::string(kKnownPhotos) + rows_));
  std::vector<int64_t> kept;
  size_t at = 0;
  while (kept.size() < wanted && at < ordered.size()) {
    // Twice what is still missing, at least a few dozen: most batches
    // fill the list, and few rows are read past its end.
    const uint64_t rest = ordered.size() - at;
    const uint64_t missing = std::min<uint64_t>(wanted - kept.size(), rest);
    const size_t batch = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(2 * missing, 64), rest));
    const auto chunk = ordered.subspan(at, batch);
    at += batch;
    MORVEL_TRY_VOID(stmt.reset());
    SqlBinder b(stmt);
    b.value(json_ids(chunk));
    b.values(row_values_);
    std::vector<int64_t> ids;
    MORVEL_TRY(ids, read_ids(stmt));
    const db::PhotoSet passing(ids);
    for (int64_t id : chunk) {
      if (kept.size() == wanted) break;
      if (passing.contains(id)) kept.push_back(id);
    }
  }
  return kept;
}

std::string ListFilter::date_range() const {
  std::string sql;
  if (given_.captured_from) sql += " AND coalesce(p.captured_at, p.mtime_ns / 1000000000) >= ?";
  if (given_.captured_to) sql += " AND coalesce(p.captured_at, p.mtime_ns / 1000000000) <= ?";
  return sql;
}

void ListFilter::bind_date_range(SqlBinder& binder) const {
  if (given_.captured_from) binder.value(db::SqlValue(*given_.captured_from));
  if (given_.captured_to) binder.value(db::SqlValue(*given_.captured_to));
}

}  // namespace morvel::search
