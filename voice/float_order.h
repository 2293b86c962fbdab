// Sorting audio measures that may hold a NaN (a microphone can deliver one):
// the IEEE 754 total order puts a NaN after every number, so it never counts
// among the quietest values, and the sort stays well defined.
#pragma once

#include <bit>
#include <cstdint>

namespace morvel::voice {

inline bool total_less(float a, float b) {
  // Flipping the magnitude bits of negative values makes the bit patterns
  // order as signed integers in exactly the total order.
  auto key = [](float f) {
    const auto i = std::bit_cast<int32_t>(f);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
  };
  return key(a) < key(b);
}

}  // namespace morvel::voice
