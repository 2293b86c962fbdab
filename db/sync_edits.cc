/*
 * Provides the SQL function edit_clock_ms(), which the index's triggers use to time edits, along
 * with helpers that read and raise the hybrid edit clock and read notes. Every connection gets the
 * wall-clock version. use_edit_clock registers the function again with an EditClock it hands to
 * SQLite: either an empty one, for sync's own writes, which answers NULL, or one holding a test
 * clock. edit_clock and raise_edit_clock work on the sync_edit_clock row with id 1, and EditNotes
 * reads sync_edit one record key at a time.
 */
#include "db/sync_edits.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "db/rows.h"

namespace morvel::db {
namespace {

// A connection's own clock for edit_clock_ms(); an empty one notes nothing.
// A connection without one reads the wall clock.
struct EditClock {
  // An empty function makes edit_clock_ms() answer NULL. SQLite owns the object and deletes it
  // when the function is replaced or the connection closes.
  std::function<int64_t()> now;
};

void edit_clock_ms(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto* clock = static_cast<const EditClock*>(sqlite3_user_data(ctx));
  // Null user data is the default registration and reads the wall clock. An EditClock with no
  // function answers NULL.
  if (clock && !clock->now) return sqlite3_result_null(ctx);
  int64_t now = 0;
  if (clock) {
    now = clock->now();
  } else {
    now = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
  }
  // A clock reading before 1970 gives 0 rather than a negative time.
  sqlite3_result_int64(ctx, std::max<int64_t>(0, now));
}

// Registered for every connection, and again in its place for one that
// reads another clock. Innocuous: the index's triggers call it.
int register_edit_clock(sqlite3* db, EditClock* clock) {
  return sqlite3_create_function_v2(db, "edit_clock_ms", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, clock, edit_clock_ms,
                                    nullptr, nullptr, [](void* p) { delete static_cast<EditClock*>(p); });
}

Result<void> use_edit_clock(Connection& conn, std::function<int64_t()> now) {
  // Ownership of the new EditClock passes to SQLite, whose destructor callback frees it, also when
  // registration fails.
  if (register_edit_clock(conn.handle(), new EditClock{std::move(now)}) != SQLITE_OK) {
    return fail(sqlite_error(conn.handle()));
  }
  return {};
}

}  // namespace

int add_edit_clock_function(sqlite3* db) { return register_edit_clock(db, nullptr); }

Result<void> note_no_edits(Connection& conn) { return use_edit_clock(conn, {}); }

Result<void> set_edit_clock(Connection& conn, std::function<int64_t()> clock) {
  // An empty function would mean noting nothing, which is what note_no_edits is for.
  if (!clock) return fail("a clock to note edits by");
  return use_edit_clock(conn, std::move(clock));
}

Result<EditTime> edit_clock(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT millis, counter FROM sync_edit_clock WHERE id = 1"));
  MORVEL_TRY(auto time, first_row(stmt, [](const Row& r) -> Result<EditTime> {
               MORVEL_TRY(int64_t millis, r.int64(0));
               MORVEL_TRY(int64_t counter, r.int64(1));
               // Negative stored values become 0, and the counter is clamped into the uint32_t
               // range.
               return EditTime{static_cast<uint64_t>(std::max<int64_t>(0, millis)),
                               static_cast<uint32_t>(std::clamp<int64_t>(counter, 0, UINT32_MAX))};
             }));
  // With no clock row, the answer is {0, 0}.
  return time.value_or(EditTime{});
}

Result<void> raise_edit_clock(Connection& conn, EditTime seen) {
  MORVEL_TRY(EditTime held, edit_clock(conn));
  // Compares millis, then counter. With held {9000, 7}, a seen {8000, 9} leaves the row as it is.
  if (seen <= held) return {};
  const SqlValue values[] = {static_cast<int64_t>(seen.millis), static_cast<int64_t>(seen.counter)};
  return conn.execute("UPDATE sync_edit_clock SET millis = ?1, counter = ?2 WHERE id = 1", values);
}

Result<std::vector<EditNote>> EditNotes::of(std::string_view key) {
  // Prepared once on first use, then reset and rebound for each key.
  if (!stmt_) {
    MORVEL_TRY(auto stmt, conn_.prepare("SELECT field, millis, counter FROM sync_edit WHERE key = ?1"));
    stmt_.emplace(std::move(stmt));
  }
  MORVEL_TRY_VOID(stmt_->reset());
  stmt_->bind(1, key);
  return collect_rows(*stmt_, [](const Row& r) -> Result<EditNote> {
    EditNote note;
    MORVEL_TRY(note.field, r.text(0));
    MORVEL_TRY(int64_t millis, r.int64(1));
    MORVEL_TRY(int64_t counter, r.int64(2));
    note.at = {static_cast<uint64_t>(std::max<int64_t>(0, millis)),
               static_cast<uint32_t>(std::clamp<int64_t>(counter, 0, UINT32_MAX))};
    return note;
  });
}

}  // namespace morvel::db
