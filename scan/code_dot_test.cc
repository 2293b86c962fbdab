/*
 * Checks every kernel set this processor runs against a plain scalar sum, for both the one-row and
 * four-row forms. It also checks that the chosen set comes first in the list and the portable set
 * last.
 */
#include "scan/code_dot.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace morvel::scan {
namespace {

// A plain 32-bit sum: the answer each kernel must reproduce.
int32_t reference_dot(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  int32_t sum = 0;
  for (size_t k = 0; k < a.size(); ++k) sum += int32_t{a[k]} * b[k];
  return sum;
}

// Every kernel this processor runs gives the exact integer sum, at the
// extremes of int8 (−128 × −128 summed 512 times) and on random rows, for
// one row and for four at once.
TEST(CodeDot, EveryKernelIsExact) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> code(-128, 127);
  // Width 0 runs no loop steps, 64 is one block, and 576 is nine blocks. With b all −128, row a[0]
  // of −128s reaches 16384 · 512 = 2^23 at width 512.
  for (size_t width : {size_t{0}, kCodeBlock, size_t{512}, size_t{576}}) {
    std::vector<std::vector<int8_t>> a(4, std::vector<int8_t>(width)), b(1, std::vector<int8_t>(width, -128));
    for (auto& row : a)
      for (auto& c : row) c = static_cast<int8_t>(code(random));
    a[0].assign(width, -128);
    a[1].assign(width, 127);
    // The four rows are widened into one buffer one after another, the layout dot4 reads.
    std::vector<int16_t> wide(4 * width);
    for (size_t r = 0; r < 4; ++r) widen_codes(a[r], std::span(wide).subspan(r * width, width));
    for (int round = 0; round < 2; ++round) {
      for (const CodeKernels* kernels : runnable_code_kernels()) {
        SCOPED_TRACE(std::string(kernels->name) + " width " + std::to_string(width));
        int32_t four[4];
        kernels->dot4(wide.data(), b[0].data(), width, four);
        for (size_t r = 0; r < 4; ++r) {
          EXPECT_EQ(kernels->dot(wide.data() + r * width, b[0].data(), width), reference_dot(a[r], b[0]));
          EXPECT_EQ(four[r], reference_dot(a[r], b[0]));
        }
      }
      // The second round replaces the all-−128 row b with random codes.
      for (auto& c : b[0]) c = static_cast<int8_t>(code(random));
    }
  }
  EXPECT_EQ(code_kernels().name, runnable_code_kernels().front()->name);
  EXPECT_EQ(runnable_code_kernels().back()->name, "portable");
}

TEST(CodeDot, WidthsPadToTheBlock) {
  EXPECT_EQ(padded_code_width(0), 0u);
  EXPECT_EQ(padded_code_width(1), kCodeBlock);
  EXPECT_EQ(padded_code_width(512), 512u);
  EXPECT_EQ(padded_code_width(513), 512u + kCodeBlock);
}

}  // namespace
}  // namespace morvel::scan
