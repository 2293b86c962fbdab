// How this process's index connections wait for one another. SQLite lets one
// writer at a time hold the index; the others wait and try again. A writer
// that commits and begins again at once (a folder removal going through its
// batches) would win the lock every time against a waiter that only tries
// again after a sleep, so such a writer looks between its steps whether
// anyone waited and, when so, commits and lets them in first:
//
//   const uint64_t before = lock_waits_elsewhere();
//   ... one step of the long write ...
//   if (lock_waits_elsewhere() != before) { commit; let_waiting_writers_in(); }
//
// Every index connection (db/lib.h) waits this way; the counts are the
// process's, so only writers of this process are seen.
#pragma once

#include <chrono>
#include <cstdint>

#include "db/sqlite.h"

namespace morvel::db {

// Makes `conn` wait up to `limit` for a lock another connection holds,
// trying again after 1, 2 and 5 ms and then every 10 ms, and at once when a
// writer lets waiting writers in. Replaces the connection's busy timeout.
void wait_for_locks(Connection& conn, std::chrono::milliseconds limit);

// How many times, so far, connections used on threads other than the
// calling one found the index locked and waited. Only a difference between
// two readings means anything: someone waited in between.
uint64_t lock_waits_elsewhere();

// Wakes every connection of this process that waits for a lock and gives
// the woken a moment to take it before the caller's next transaction asks.
// For a writer that has just committed and would begin again at once.
void let_waiting_writers_in();

}  // namespace morvel::db
