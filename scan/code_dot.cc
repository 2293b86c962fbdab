/*
 * Implements the integer dot-product kernels declared in the header. A portable form is always
 * built; on x86-64 with GCC-style builtins, SSE2, AVX2 and AVX-512BW forms are built too. Each set
 * has a single-row dot and a four-row dot4 that reuses one load of b across four rows of a.
 * find_runnable probes the processor once and lists the runnable sets fastest first, with the
 * portable set always last; code_kernels hands out the first and runnable_code_kernels the whole
 * list. The vector loops step 16, 32 or 64 codes and handle no remainder, so widths must be
 * multiples of kCodeBlock; width 0 returns 0.
 */
#include "scan/code_dot.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Marks builds in which the x86 kernels and their processor checks are compiled.
#define MORVEL_X86_KERNELS 1
#endif

namespace morvel::scan {
namespace {

// Widens each product to 32 bits before adding, so the result matches the vector kernels exactly.
int32_t dot_portable(const int16_t* a, const int8_t* b, size_t width) {
  int32_t sum = 0;
  for (size_t k = 0; k < width; ++k) sum += static_cast<int32_t>(a[k]) * b[k];
  return sum;
}

// Row r of a starts r·width values in.
void dot4_portable(const int16_t* a, const int8_t* b, size_t width, int32_t* out) {
  for (size_t r = 0; r < 4; ++r) out[r] = dot_portable(a + r * width, b, width);
}

// The portable set ends every list and is the only set built off x86-64.
constexpr CodeKernels kPortable{"portable", dot_portable, dot4_portable};

#ifdef MORVEL_X86_KERNELS

// Each kernel widens the int8 side to 16 bits as it loads it and multiplies
// pairs into 32-bit sums (pmaddwd), which is exact for any int8 value,
// -128 included.

int32_t sum_lanes_sse2(__m128i v) {
  // Adds the two 64-bit halves, then neighbouring lanes, leaving the total in every lane: lanes 1,
  // 2, 3, 4 become 4, 6, 4, 6 and then 10 each; lane 0 is returned.
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// SSE2 has no sign-extending load: interleave each byte with itself and
// shift the copy down arithmetically.
inline __m128i widen_low_sse2(__m128i bytes) { return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8); }
// The high variant does the same for bytes 8 to 15. Byte −128 interleaved with itself is 0x8080,
// and the arithmetic shift by 8 gives 0xFF80, −128 in 16 bits.
inline __m128i widen_high_sse2(__m128i bytes) { return _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8); }

// Sixteen codes per step: the low eight bytes pair with a[k..k+7] and the high eight with
// a[k+8..k+15], each half in its own accumulator.
int32_t dot_sse2(const int16_t* a, const int8_t* b, size_t width) {
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
  for (size_t k = 0; k < width; k += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 8));
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(a0, widen_low_sse2(bytes)));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(a1, widen_high_sse2(bytes)));
  }
  return sum_lanes_sse2(_mm_add_epi32(acc0, acc1));
}

// b is loaded and widened once per sixteen codes and multiplied into all four rows; each row keeps
// its own accumulator, reduced only at the end.
void dot4_sse2(const int16_t* a, const int8_t* b, size_t width, int32_t* out) {
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (size_t k = 0; k < width; k += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const __m128i lo = widen_low_sse2(bytes), hi = widen_high_sse2(bytes);
    for (size_t r = 0; r < 4; ++r) {
      const int16_t* row = a + r * width + k;
      acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), lo));
      acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8)), hi));
    }
  }
  for (size_t r = 0; r < 4; ++r) out[r] = sum_lanes_sse2(acc[r]);
}

constexpr CodeKernels kSse2{"sse2", dot_sse2, dot4_sse2};

// Folds the upper 128 bits onto the lower, then reduces four lanes as the SSE2 version does.
__attribute__((target("avx2"))) int32_t sum_lanes_avx2(__m256i v) {
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(half);
}

// Sign-extends 16 int8 codes into 16 int16 lanes in one instruction.
__attribute__((target("avx2"))) inline __m256i load_wide_avx2(const int8_t* b) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}

// Thirty-two codes per step, as two 16-lane halves with separate accumulators.
__attribute__((target("avx2"))) int32_t dot_avx2(const int16_t* a, const int8_t* b, size_t width) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  for (size_t k = 0; k < width; k += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k + 16));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, load_wide_avx2(b + k)));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a1, load_wide_avx2(b + k + 16)));
  }
  return sum_lanes_avx2(_mm256_add_epi32(acc0, acc1));
}

// Steps 16 codes at a time, so one widened 256-bit b vector serves all four rows.
__attribute__((target("avx2"))) void dot4_avx2(const int16_t* a, const int8_t* b, size_t width, int32_t* out) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  __m256i acc2 = _mm256_setzero_si256(), acc3 = _mm256_setzero_si256();
  for (size_t k = 0; k < width; k += 16) {
    const __m256i wide = load_wide_avx2(b + k);
    const __m256i* row = reinterpret_cast<const __m256i*>(a + k);
    // One __m256i holds 16 int16 values, so adding step moves from row r at k to row r+1 at k: for
    // width 64, step is 4 vectors, 64 values.
    const size_t step = width / 16;  // one row of a, in 256-bit lanes
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_loadu_si256(row), wide));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_loadu_si256(row + step), wide));
    acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_loadu_si256(row + 2 * step), wide));
    acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_loadu_si256(row + 3 * step), wide));
  }
  out[0] = sum_lanes_avx2(acc0);
  out[1] = sum_lanes_avx2(acc1);
  out[2] = sum_lanes_avx2(acc2);
  out[3] = sum_lanes_avx2(acc3);
}

constexpr CodeKernels kAvx2{"avx2", dot_avx2, dot4_avx2};

// Enables both feature sets on each function that uses them; find_runnable checks both before
// listing these kernels.
#define MORVEL_AVX512 __attribute__((target("avx512f,avx512bw")))

// Our own reduction, through the zero-masked extracts: the library's and the
// plain extracts go through an undefined vector that GCC 12 warns about.
MORVEL_AVX512 int32_t sum_lanes_avx512(__m512i v) {
  // With every mask bit set, each zero-masked extract returns one 256-bit half unchanged.
  const __m256i half = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0),
                                        _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
  __m128i quarter = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  quarter = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, _MM_SHUFFLE(1, 0, 3, 2)));
  quarter = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(quarter);
}

// Sign-extends 32 int8 codes into 32 int16 lanes.
MORVEL_AVX512 inline __m512i load_wide_avx512(const int8_t* b) {
  return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
}

// Sixty-four codes per step, as two 32-lane halves.
MORVEL_AVX512 int32_t dot_avx512(const int16_t* a, const int8_t* b, size_t width) {
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  for (size_t k = 0; k < width; k += 64) {
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_loadu_si512(a + k), load_wide_avx512(b + k)));
    acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(_mm512_loadu_si512(a + k + 32), load_wide_avx512(b + k + 32)));
  }
  return sum_lanes_avx512(_mm512_add_epi32(acc0, acc1));
}

MORVEL_AVX512 void dot4_avx512(const int16_t* a, const int8_t* b, size_t width, int32_t* out) {
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  __m512i acc2 = _mm512_setzero_si512(), acc3 = _mm512_setzero_si512();
  // Thirty-two codes per step; row r of a is read at a + r·width + k.
  for (size_t k = 0; k < width; k += 32) {
    const __m512i wide = load_wide_avx512(b + k);
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_loadu_si512(a + k), wide));
    acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(_mm512_loadu_si512(a + width + k), wide));
    acc2 = _mm512_add_epi32(acc2, _mm512_madd_epi16(_mm512_loadu_si512(a + 2 * width + k), wide));
    acc3 = _mm512_add_epi32(acc3, _mm512_madd_epi16(_mm512_loadu_si512(a + 3 * width + k), wide));
  }
  out[0] = sum_lanes_avx512(acc0);
  out[1] = sum_lanes_avx512(acc1);
  out[2] = sum_lanes_avx512(acc2);
  out[3] = sum_lanes_avx512(acc3);
}

constexpr CodeKernels kAvx512{"avx512bw", dot_avx512, dot4_avx512};

#endif  // MORVEL_X86_KERNELS

// Room for the four sets this file can build; `count` says how many entries are filled.
struct Runnable {
  std::array<const CodeKernels*, 4> kernels{};
  size_t count = 0;
};

// Order sets preference: AVX-512 only when both avx512f and avx512bw are reported, then AVX2, then
// SSE2 without a check since it belongs to the x86-64 baseline, then portable.
Runnable find_runnable() {
  Runnable found;
#ifdef MORVEL_X86_KERNELS
  // Fills in the processor data that the supports checks read.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) found.kernels[found.count++] = &kAvx512;
  if (__builtin_cpu_supports("avx2")) found.kernels[found.count++] = &kAvx2;
  found.kernels[found.count++] = &kSse2;
#endif
  found.kernels[found.count++] = &kPortable;
  return found;
}

const Runnable& runnable() {
  // A function-local static, so the probe runs once on first use and concurrent first callers wait
  // for it.
  static const Runnable found = find_runnable();
  return found;
}

}  // namespace

// Integer round-up: 513 gives (513 + 63) / 64 = 9 blocks, 576 codes; 0 stays 0.
size_t padded_code_width(size_t count) { return (count + kCodeBlock - 1) / kCodeBlock * kCodeBlock; }

// Copies only as many codes as both spans hold. Entries of `wide` past the codes keep their old
// values, so any padding must already be zero.
void widen_codes(std::span<const int8_t> codes, std::span<int16_t> wide) {
  std::copy(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(std::min(codes.size(), wide.size())),
            wide.begin());
}

// The list always holds at least the portable set, so index 0 exists.
const CodeKernels& code_kernels() { return *runnable().kernels[0]; }

std::span<const CodeKernels* const> runnable_code_kernels() {
  const Runnable& found = runnable();
  return {found.kernels.data(), found.count};
}

}  // namespace morvel::scan
