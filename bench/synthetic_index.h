// The synthetic library the benchmarks measure against: an encrypted index
// of N photos in 20 folders, with three colours each, recognised text on
// every tenth, one to three tags each, places for most, faces of 30 people
// (20 named) on about a third and 40 memories of 200 photos, filled the same
// way (fixed seeds) by every benchmark.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "vault/key_slots.h"

namespace morvel::bench {

// Creates the index at `path` under `key` and fills it in one transaction,
// loading in bulk: a million photos take about a minute.
Result<void> build_synthetic_index(const std::filesystem::path& path, const vault::Key32& key, int64_t photos);

// A library folder ("cache", "models", and "library.key" holding a fixed
// library key) that `morvel-agent --index <data>/index.db` opens with
// MORVEL_KEYRING=0. Returns the index key the agent derives from it, so an
// index built with it is one the agent reads.
Result<vault::Key32> make_agent_library(const std::filesystem::path& data);

}  // namespace morvel::bench
