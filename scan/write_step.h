// One step of a pass's writes to the index: a prepared statement run to its
// end and readied for the next row.
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::scan {

// Runs `stmt`, then resets it and clears its bindings, so the next row
// starts from nothing and no statement is left holding the index open.
// The reset happens whatever the run gave; when it fails too, its error
// (SQLite reports the failed step there again) is the answer.
inline Result<void> run_and_reset(db::Statement& stmt) {
  auto ran = stmt.run();
  MORVEL_TRY_VOID(stmt.reset());
  return ran;
}

}  // namespace morvel::scan
