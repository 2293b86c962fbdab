// Embeddings as the models give them and as the index keeps them: scaled to
// length 1, so that a dot product is a cosine (image, query text and face
// embeddings), and stored as int8 codes with one scale (image and face
// embeddings, so codes written by either read back the same way).
//
//   normalise(embedding);
//   Quantised q = quantise(embedding);   // q.codes and q.scale go to the index
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvel::scan {

// Divides every value by the values' Euclidean norm (summed in order) when
// it is above 2^−23; leaves values of all but zero as they are.
void normalise(std::span<float> values);

struct Quantised {
  std::vector<int8_t> codes;  // value i ≈ codes[i] × scale; never −128
  float scale = 0;
};
// Scale = the largest magnitude / 127 (NaN ignored); 0 with all-zero codes
// when that magnitude is at most 2^−23. Codes round halves away from zero;
// a NaN value gives code 0.
Quantised quantise(std::span<const float> values);

}  // namespace morvel::scan
