// The search's filter as the candidate lists test their candidates.
//
//   MORVEL_TRY(ListFilter f, ListFilter::gather(conn, merged, kGatherFew));
//   "SELECT pt.photo_id FROM photo_tag pt WHERE ..." + f.test_id("pt.photo_id") + " ORDER BY ... LIMIT ?"
//   SqlBinder b(stmt); b.values(own); f.bind(b); b.count(wanted);
//
// A list reads its candidates in its own order and keeps the first `wanted`
// that pass the filter. On a large library nearly all of a list's time went
// to that test when it looked each candidate's photo row up: a random read of
// the photo table, which does not fit in the page cache, so a filter that
// passes few of the candidates (a memory, a date range nobody's photos fall
// in, a colour) made a list read and decrypt a page per candidate. So each
// condition that an index answers in one pass (a memory, a folder, dates,
// months, a colour, text or faces found, a number of faces, formats, the
// folders being removed) is gathered once into a set of photos held in
// memory, which the statement tests with photo_in(). A condition holding
// more photos than the bound given stays a test of each candidate, through
// a small table of its own (text found, faces, a memory's photos) or the
// candidate's photo row: then it passes many candidates, and the list meets
// its `wanted` after testing few of them.
//
// A ListFilter passes exactly the photos that db::filter_clauses passes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/photo_set.h"
#include "db/photos.h"
#include "db/sqlite.h"
#include "search/list_sql.h"

namespace morvel::search {

// Photos gathered for one condition, at most: for the lists that ask for
// the usual 120 candidates; and for the colour list, which tests rows of
// three buckets until 4000 of each pass, so that for any condition a photo
// row answers, a lookup per row would cost more than gathering.
inline constexpr size_t kGatherFew = 100000;
inline constexpr size_t kGatherMany = 1000000;

// Up to this many photos that can pass, a list reads their rows (a lookup
// each) rather than walking its own index, which could pass most of the
// library before it meets them all.
inline constexpr size_t kReadFew = 4000;

class ListFilter {
 public:
  // Passes every photo.
  ListFilter();
  ~ListFilter();
  ListFilter(ListFilter&&) noexcept;
  ListFilter& operator=(ListFilter&&) noexcept;

  // Gathers each condition of `filter` holding at most `most` photos.
  static Result<ListFilter> gather(db::Connection& conn, const db::PhotoFilter& filter, size_t most);

  // Gathers the conditions still tested on rows that hold at most `most`
  // photos, for a list that tests many more candidates than the others.
  Result<void> widen(db::Connection& conn, size_t most);

  // No photo passes (a gathered condition holds none): a list is empty.
  bool passes_nothing() const { return only_ && only_->empty(); }

  // Without `only`, the set of passing photos is left to the caller
  // (which reads them, or tests them together with a set of its own).
  enum class Only { Test, Leave };

  // The conditions on the photo that the SQL expression `id` names, each
  // preceded by " AND ": the sets first, then lookups of the conditions'
  // own tables, then the row's conditions through one lookup of the photo
  // row, " AND EXISTS (SELECT 1 FROM photo p WHERE p.id = <id> ... LIMIT
  // 1)". For a statement whose rows are not photos.
  std::string test_id(std::string_view id, Only only = Only::Test) const;
  // The same for a statement over the photo table as p: the row's
  // conditions as they are.
  std::string test_photo(Only only = Only::Test) const;
  // Binds the values of either text, in its order.
  void bind(SqlBinder& binder, Only only = Only::Test) const;

  // The two halves of test_id, for a list that tests the sets and the
  // lookups of other tables inside its statement, and the photo rows
  // afterwards, in its own order.
  std::string test_lookups(std::string_view id, Only only = Only::Test) const;
  void bind_lookups(SqlBinder& binder, Only only = Only::Test) const;
  bool tests_rows() const { return !rows_.empty(); }
  // Every condition was gathered: the sets alone say which photos pass.
  bool all_gathered() const { return probes_.empty() && rows_.empty(); }
  // The first `wanted` of `ordered` whose photo rows pass, in their order.
  // They are read a batch at a time, so a filter that passes most photos
  // reads few more rows than it keeps.
  Result<std::vector<int64_t>> first_passing(db::Connection& conn, std::span<const int64_t> ordered,
                                             uint64_t wanted) const;

  // The date bounds as conditions over p that photo_newest's range reads
  // ("" without bounds); implied by the filter, for a statement that walks
  // that index and would otherwise start at its far end.
  std::string date_range() const;
  void bind_date_range(SqlBinder& binder) const;

  // Every passing photo is among these, when a condition was gathered.
  const db::PhotoSet* only() const { return only_ ? &*only_ : nullptr; }
  // No passing photo is among these, when a condition was gathered and
  // `only` is not there to hold it.
  const db::PhotoSet* without() const { return without_ ? &*without_ : nullptr; }

  // The filter as given.
  const db::PhotoFilter& filter() const { return given_; }
  // The most photos gathered for one condition: the lists gather their own
  // sets of photos (a word's) within the same bound.
  size_t bound() const { return gathered_up_to_; }

 private:
  struct Condition;
  static std::vector<Condition> conditions_of(const db::PhotoFilter& filter);
  Result<void> gather_up_to(db::Connection& conn, size_t most);
  void settle();
  std::string probes_on(std::string_view id) const;

  db::PhotoFilter given_;
  std::vector<Condition> conditions_;
  std::vector<db::PhotoSet> kept_in_;   // passing photos are in each
  std::vector<db::PhotoSet> kept_out_;  // passing photos are in none
  std::optional<db::PhotoSet> only_;
  std::optional<db::PhotoSet> without_;
  // The conditions not gathered: lookups of their own tables on the id
  // (with "{id}" for it), and conditions on the photo row p.
  std::string probes_;
  std::vector<db::SqlValue> probe_values_;
  std::string rows_;
  std::vector<db::SqlValue> row_values_;
  size_t gathered_up_to_ = kGatherFew;
};

}  // namespace morvel::search
