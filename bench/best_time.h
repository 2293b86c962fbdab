// The shortest of a few timed runs: on a shared, noisy machine the best run
// is the one least disturbed by others.
#pragma once

#include <algorithm>
#include <chrono>

namespace morvel::bench {

template <typename F>
double best_seconds(int rounds, F&& run) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace morvel::bench
