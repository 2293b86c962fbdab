// The searches search_bench times on the synthetic library: every word list
// with and without each client filter, short words and words matching
// nothing, people, places, colours and memories, date phrases alone, and
// pages deep into an answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/photos.h"

namespace morvel::bench {

struct SearchCase {
  std::string name;
  std::string query;
  db::PhotoFilter filter;
  uint64_t limit = 10;
  uint64_t offset = 0;
  // For a search whose work has a floor of its own by construction (every
  // match ranked, every face counted): the bare statement doing that work.
  std::string floor_sql;
};

std::vector<SearchCase> search_cases();

}  // namespace morvel::bench
