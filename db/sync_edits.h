// When the person last changed each thing sync carries (a tag on a photo, a
// memory, a photo's place in a memory, a saved search, a setting), noted by
// the index's own triggers in the transaction that made the change. Sync
// stamps a change with the time it was made, not the time a round of sync
// first finds it, so a later change made elsewhere wins over it however long
// this computer was signed out, asleep or away before it could tell.
//
//   db::EditNotes notes(conn);
//   MORVEL_TRY(auto noted, notes.of("memory:" + sync_id));   // by field, "" the whole thing
//   MORVEL_TRY_VOID(db::raise_edit_clock(conn, {pass_millis, pass_counter}));
//
// A note's time is the hybrid clock's: the wall clock then (the SQL function
// edit_clock_ms(), one per connection), kept past the latest stamp this
// computer had seen by then (`edit_clock`, which every sync pass raises to
// what it saw and issued). Writes on sync's own connection are no person's
// and note nothing. Notes are kept per record key and field, the last one of
// each.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

struct sqlite3;

namespace morvel::db {

// A time on the hybrid clock: milliseconds since 1970, then a counter for
// what happened within one millisecond or while the wall clock lagged.
struct EditTime {
  uint64_t millis = 0;
  uint32_t counter = 0;
  auto operator<=>(const EditTime&) const = default;
};

// One note of a thing: the field it is about ("" for the whole thing: made,
// made again or taken out) and when the person changed it.
struct EditNote {
  std::string field;
  EditTime at;
  bool operator==(const EditNote&) const = default;
};

// Adds the SQL function edit_clock_ms() to a connection: the wall clock in
// milliseconds since 1970. Answers SQLite's result code.
int add_edit_clock_function(sqlite3* db);

// What is written on this connection is not the person's doing (sync's own
// writes): edit_clock_ms() answers NULL there, and nothing is noted.
Result<void> note_no_edits(Connection& conn);

// Notes made on this connection read `clock` (milliseconds since 1970) in
// place of the wall clock: for a test's clock. It must outlive the
// connection's use.
Result<void> set_edit_clock(Connection& conn, std::function<int64_t()> clock);

// The latest time noted or seen here (0, 0 in an index that never synced).
Result<EditTime> edit_clock(Connection& conn);
// Raises that time to `seen` where `seen` is later; nothing otherwise.
Result<void> raise_edit_clock(Connection& conn, EditTime seen);

// The notes of one thing after another, by record key, through one prepared
// statement. Lives within one transaction of its connection.
class EditNotes {
 public:
  explicit EditNotes(Connection& conn) : conn_(conn) {}
  Result<std::vector<EditNote>> of(std::string_view key);

 private:
  Connection& conn_;
  std::optional<Statement> stmt_;
};

}  // namespace morvel::db
