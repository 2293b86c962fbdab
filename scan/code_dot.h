// Exact dot products of int8 embedding codes, the inner loop of face
// grouping. Codes are summed as integers, so every order of summing gives the
// same answer and the result never depends on the processor or on how the
// work was split between threads.
//
//   const CodeKernels& k = code_kernels();
//   widen_codes(row, wide);                       // one side as 16-bit values
//   int32_t d = k.dot(wide.data(), other.data(), width);
//
// Rows are `width` codes long, where width is a multiple of kCodeBlock (pad
// with zeros: they add nothing). The x86-64 baseline lacks AVX2, so the
// kernels for wider vector units are built with a target attribute each and
// the best one the processor runs is chosen when first asked for. 512 codes
// of at most 128 in magnitude sum to at most 2^23: 32 bits never overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvel::scan {

// Row widths are multiples of this many codes.
inline constexpr size_t kCodeBlock = 64;
// The longest row the kernels take: 2^16 codes still sum within 32 bits.
inline constexpr size_t kMaxCodeWidth = 1 << 16;

// `count` rounded up to a multiple of kCodeBlock.
size_t padded_code_width(size_t count);

// Copies the codes into 16-bit values, the form one side of a kernel takes.
void widen_codes(std::span<const int8_t> codes, std::span<int16_t> wide);

struct CodeKernels {
  std::string_view name;  // "avx512bw", "avx2", "sse2" or "portable"
  // Σ a[k]·b[k] for k < width.
  int32_t (*dot)(const int16_t* a, const int8_t* b, size_t width);
  // Four dot products of one row b with four rows of a laid one after
  // another (row r starts at a + r·width), so b is read once for four.
  void (*dot4)(const int16_t* a, const int8_t* b, size_t width, int32_t* out);
};

// The fastest kernels this processor runs, chosen once.
const CodeKernels& code_kernels();

// Every set of kernels this processor runs, fastest first; tests check each
// against the others.
std::span<const CodeKernels* const> runnable_code_kernels();

}  // namespace morvel::scan
