// The records the indexing service fills and the protocol encodes: the
// answer of "status" with one entry per model group, and the reports its
// cycle and passes log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvel::agent {

// One model group in the status ("content", "text", "faces", "voice", "wake",
// "speech").
struct ModelStatus {
  std::string id;
  bool present = false;
  uint64_t outstanding = 0;  // bytes still to fetch
  uint64_t bytes = 0;        // the group's size
  bool fetching = false;
};

// The answer of the "status" method, filled by the indexing service.
struct IndexingStatus {
  int64_t total = 0;
  int64_t indexed = 0;
  int64_t texted = 0;
  int64_t faced = 0;
  int64_t embedded = 0;
  int64_t failed = 0;
  float fraction = 0;
  bool complete = false;
  std::string phase;
  bool paused = false;
  std::string pace;  // "full", "gentle" or "yield"
  bool can_search_by_content = false;
  std::vector<ModelStatus> models;
  bool can_run_models = false;
  bool installing_models = false;
  bool faces_on = false;
  nlohmann::json cleanup;  // the space-freeing state, copied in unchanged
};

// What the indexer's cycle and passes log in their "report" field.
struct WalkReport {
  uint64_t added = 0;
  uint64_t unchanged = 0;
  uint64_t modified = 0;
  uint64_t moved = 0;
  uint64_t removed = 0;
  uint64_t placeholders = 0;
  uint64_t unreadable = 0;
};
struct PassReport {
  uint64_t done = 0;
  uint64_t failed = 0;
};

}  // namespace morvel::agent
