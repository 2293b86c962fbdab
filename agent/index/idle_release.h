// Content search's memory: the photos' signatures loaded ahead of a search
// on a "signatures" thread of their own, and letting the signatures and the
// text tower go again after a quiet spell of `MORVEL_SEARCH_IDLE` seconds
// (600 unless set) without searches, which the idle-release thread
// (agent/index/indexer.h) does every tick.
//
//   start_signature_loader(index);   // before each search; returns at once
//   release_idle(index, slot, init_search_idle(), std::chrono::steady_clock::now());   // each tick
#pragma once

#include <chrono>
#include <filesystem>

#include "search/lib.h"

namespace morvel::agent {

// Starts loading the index's signatures on a detached "signatures" thread
// unless they are in memory or a load is under way. Never fails: a thread
// that cannot start is tried again at the next search, and a load that fails
// leaves the set to the next content search (WARN "signatures not loaded, a
// content search will load them").
void start_signature_loader(const std::filesystem::path& index);

// The idle span a variable's value gives: an unsigned decimal number of
// seconds with an optional leading "+"; 600 s for anything else (no value,
// spaces, a sign "-", a unit, a number past 64 bits).
std::chrono::seconds search_idle_from(const char* value);
// `MORVEL_SEARCH_IDLE` read once per process.
std::chrono::seconds init_search_idle();

// One tick of the release at `now`: drops the index's signature set and the
// slot's tower (none when null) when each has gone unused for `idle` (a
// search holding the slot keeps the tower), and returns freed memory to the
// system once.
void release_idle(const std::filesystem::path& index, search::TextTowerSlot* slot, std::chrono::steady_clock::duration idle,
                  std::chrono::steady_clock::time_point now);

}  // namespace morvel::agent
