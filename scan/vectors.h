// Embeddings as the models give them and as the index keeps them: scaled to
// length 1, so that a dot product is a cosine, and stored as int8 codes with
// one scale. The image embedding and the face embedding share both, so
// codes written by either read back the same way.
//
//   scale_to_unit_length(embedding);
//   Quantised q = quantise(embedding);   // q.codes and q.scale go to the index
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvel::scan {

// Divides every value by the vector's length, unless that length is at most
// 2^−23: a vector of all but zeros is kept as it is. The values must be
// finite (callers refuse a model's output otherwise).
void scale_to_unit_length(std::span<float> values);

struct Quantised {
  std::vector<int8_t> codes;  // value i ≈ codes[i] × scale; never −128
  float scale = 0;
};
// Scale = the largest magnitude / 127 (NaN ignored); 0 with all-zero codes
// when that magnitude is at most 2^−23. Codes round halves away from zero;
// a NaN value gives code 0.
Quantised quantise(std::span<const float> values);

}  // namespace morvel::scan
