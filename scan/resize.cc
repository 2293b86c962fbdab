#include "scan/resize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace morvel::scan {
namespace {

float support_of(ResizeFilter filter) { return filter == ResizeFilter::Lanczos3 ? 3.0f : 1.0f; }

double kernel(ResizeFilter filter, double x) {
  x = std::fabs(x);
  if (filter == ResizeFilter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  if (x >= 3.0) return 0.0;
  if (x < 1e-8) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each target position, the first source position it reads and a
// fixed number of weights (zero past the edge), normalised to sum to 1.
struct Weights {
  std::vector<uint32_t> first;
  std::vector<float> w;
  uint32_t taps = 0;
};

Weights weights_for(uint32_t source, uint32_t target, ResizeFilter filter) {
  const double scale = static_cast<double>(source) / target;
  const double stretch = std::max(scale, 1.0);  // a downscale widens the kernel
  const double support = support_of(filter) * stretch;
  Weights out;
  out.taps = std::min<uint32_t>(source, static_cast<uint32_t>(std::ceil(support)) * 2 + 1);
  out.first.resize(target);
  out.w.assign(static_cast<size_t>(target) * out.taps, 0.0f);
  std::vector<double> raw(out.taps);
  for (uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * scale;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    left = std::max<int64_t>(left, 0);
    right = std::min<int64_t>(right, source);
    // Keep the window within `taps`, sliding it inside the source.
    if (right - left > out.taps) right = left + out.taps;
    double sum = 0;
    std::fill(raw.begin(), raw.end(), 0.0);
    for (int64_t j = left; j < right; ++j) {
      raw[j - left] = kernel(filter, (j + 0.5 - centre) / stretch);
      sum += raw[j - left];
    }
    const int64_t first = std::min<int64_t>(left, static_cast<int64_t>(source) - out.taps);
    const int64_t shift = left - first;
    out.first[i] = static_cast<uint32_t>(first);
    for (int64_t k = 0; k < right - left; ++k)
      out.w[static_cast<size_t>(i) * out.taps + shift + k] = static_cast<float>(sum != 0 ? raw[k] / sum : 0);
  }
  return out;
}

// The hot loops, written so the compiler sees that the rows do not overlap
// and runs them over many bytes at once. Four source rows are added per pass
// over the sums, so the sums are read and written a quarter as often. Each
// pass is compiled twice, plainly and for AVX2, and the processor decides
// which runs (a test at run time rather than a resolver at load time, which
// would run before a sanitizer's runtime is ready).
#define MORVEL_HOT_LOOP [[gnu::always_inline]] inline

MORVEL_HOT_LOOP
void start_sums(float* __restrict acc, const uint8_t* __restrict r0, float w0, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] = w0 * static_cast<float>(r0[i]);
}

MORVEL_HOT_LOOP
void add_one(float* __restrict acc, const uint8_t* __restrict r0, float w0, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] += w0 * static_cast<float>(r0[i]);
}

MORVEL_HOT_LOOP
void add_two(float* __restrict acc, const uint8_t* __restrict r0, const uint8_t* __restrict r1, const float* w,
             size_t n) {
  const float w0 = w[0], w1 = w[1];
  for (size_t i = 0; i < n; ++i) acc[i] += w0 * static_cast<float>(r0[i]) + w1 * static_cast<float>(r1[i]);
}

MORVEL_HOT_LOOP
void add_four(float* __restrict acc, const uint8_t* __restrict r0, const uint8_t* __restrict r1,
              const uint8_t* __restrict r2, const uint8_t* __restrict r3, const float* w, size_t n) {
  const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
  for (size_t i = 0; i < n; ++i)
    acc[i] += w0 * static_cast<float>(r0[i]) + w1 * static_cast<float>(r1[i]) + w2 * static_cast<float>(r2[i]) +
              w3 * static_cast<float>(r3[i]);
}

MORVEL_HOT_LOOP uint8_t to_byte(float sum) {
  return static_cast<uint8_t>(static_cast<int>(std::min(std::max(sum + 0.5f, 0.0f), 255.0f)));
}

MORVEL_HOT_LOOP
void store(uint8_t* __restrict dst, const float* __restrict acc, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = to_byte(acc[i]);
}

// A buffer kept by each thread from one resize to the next, never zeroed:
// every byte is written before it is read.
class Scratch {
 public:
  uint8_t* bytes(size_t n) {
    if (n > capacity_) {
      data_.reset(new uint8_t[n]);
      capacity_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

// The weights of the last few size pairs this thread resized between: a
// pass resizes photo after photo of the same few sizes.
const Weights& cached_weights(uint32_t source, uint32_t target, ResizeFilter filter) {
  struct Entry {
    uint32_t source, target;
    ResizeFilter filter;
    Weights weights;
  };
  thread_local std::vector<Entry> cache;
  for (const Entry& e : cache)
    if (e.source == source && e.target == target && e.filter == filter) return e.weights;
  constexpr size_t kKept = 8;
  if (cache.size() == kKept) cache.erase(cache.begin());
  cache.push_back({source, target, filter, weights_for(source, target, filter)});
  return cache.back().weights;
}

// Rows of `row_bytes` each resampled to `target` rows written to `out`.
MORVEL_HOT_LOOP void rows_pass(const uint8_t* src, size_t row_bytes, const Weights& weights, uint32_t target,
                               float* acc, uint8_t* out) {
  for (uint32_t y = 0; y < target; ++y) {
    const float* w = weights.w.data() + static_cast<size_t>(y) * weights.taps;
    auto row = [&](uint32_t k) { return src + (static_cast<size_t>(weights.first[y]) + k) * row_bytes; };
    start_sums(acc, row(0), w[0], row_bytes);
    uint32_t k = 1;
    for (; k + 4 <= weights.taps; k += 4) add_four(acc, row(k), row(k + 1), row(k + 2), row(k + 3), w + k, row_bytes);
    for (; k + 2 <= weights.taps; k += 2) add_two(acc, row(k), row(k + 1), w + k, row_bytes);
    for (; k < weights.taps; ++k) add_one(acc, row(k), w[k], row_bytes);
    store(out + static_cast<size_t>(y) * row_bytes, acc, row_bytes);
  }
}

// The rows of a band handled together by the horizontal pass.
constexpr uint32_t kBand = 8;
constexpr uint32_t kBandValues = kBand * 3;

// One output pixel of each of a band's rows: the weighted sum of the band's
// columns `first` to `first + taps`, each column the band's values of one
// source pixel side by side.
MORVEL_HOT_LOOP void sum_columns(float* __restrict acc, const float* __restrict columns, const float* __restrict w,
                                 uint32_t taps) {
  for (uint32_t j = 0; j < kBandValues; ++j) acc[j] = 0.0f;
  for (uint32_t k = 0; k < taps; ++k) {
    const float* column = columns + static_cast<size_t>(k) * kBandValues;
    const float wk = w[k];
    for (uint32_t j = 0; j < kBandValues; ++j) acc[j] += wk * column[j];
  }
}

// Each row of `width` pixels resampled to `target` pixels, taken eight rows
// at a time and laid column by column in `band`, so that one output pixel of
// all eight is one short run of sums over contiguous values.
MORVEL_HOT_LOOP void columns_pass(const uint8_t* src, uint32_t width, uint32_t height, uint32_t target,
                                  const Weights& weights, float* band, uint8_t* out) {
  const size_t in_row = static_cast<size_t>(width) * 3, out_row = static_cast<size_t>(target) * 3;
  for (uint32_t y0 = 0; y0 < height; y0 += kBand) {
    const uint32_t rows = std::min(kBand, height - y0);
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* row = src + (static_cast<size_t>(y0) + r) * in_row;
      float* to = band + r * 3;
      for (uint32_t x = 0; x < width; ++x, row += 3, to += kBandValues) {
        to[0] = row[0];
        to[1] = row[1];
        to[2] = row[2];
      }
    }
    float acc[kBandValues];
    for (uint32_t x = 0; x < target; ++x) {
      sum_columns(acc, band + static_cast<size_t>(weights.first[x]) * kBandValues,
                  weights.w.data() + static_cast<size_t>(x) * weights.taps, weights.taps);
      for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* px = out + (static_cast<size_t>(y0) + r) * out_row + x * 3;
        px[0] = to_byte(acc[r * 3]);
        px[1] = to_byte(acc[r * 3 + 1]);
        px[2] = to_byte(acc[r * 3 + 2]);
      }
    }
  }
}

void rows_pass_plain(const uint8_t* src, size_t row_bytes, const Weights& w, uint32_t target, float* acc,
                     uint8_t* out) {
  rows_pass(src, row_bytes, w, target, acc, out);
}
void columns_pass_plain(const uint8_t* src, uint32_t width, uint32_t height, uint32_t target, const Weights& w,
                        float* band, uint8_t* out) {
  columns_pass(src, width, height, target, w, band, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void rows_pass_avx2(const uint8_t* src, size_t row_bytes, const Weights& w,
                                                uint32_t target, float* acc, uint8_t* out) {
  rows_pass(src, row_bytes, w, target, acc, out);
}
[[gnu::target("avx2")]] void columns_pass_avx2(const uint8_t* src, uint32_t width, uint32_t height,
                                                   uint32_t target, const Weights& w, float* band, uint8_t* out) {
  columns_pass(src, width, height, target, w, band, out);
}
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

void resample_rows(const uint8_t* src, size_t row_bytes, uint32_t rows, uint32_t target, ResizeFilter filter,
                   uint8_t* out) {
  const Weights& weights = cached_weights(rows, target, filter);
  thread_local std::vector<float> acc;
  acc.resize(row_bytes);
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) return rows_pass_avx2(src, row_bytes, weights, target, acc.data(), out);
#endif
  rows_pass_plain(src, row_bytes, weights, target, acc.data(), out);
}

void resample_columns(const uint8_t* src, uint32_t width, uint32_t height, uint32_t target, ResizeFilter filter,
                      uint8_t* out) {
  const Weights& weights = cached_weights(width, target, filter);
  thread_local std::vector<float> band;
  band.assign(static_cast<size_t>(width) * kBandValues, 0.0f);
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) return columns_pass_avx2(src, width, height, target, weights, band.data(), out);
#endif
  columns_pass_plain(src, width, height, target, weights, band.data(), out);
}

}  // namespace

Result<RgbImage> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height, ResizeFilter filter) {
  const uint64_t needed = static_cast<uint64_t>(image.width) * image.height * 3;
  if (image.rgb.size() < needed)
    return fail("the image holds " + std::to_string(image.rgb.size()) + " bytes, fewer than its " +
                std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels");
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return fail("an image side is 0");

  thread_local Scratch rows_scratch;
  RgbImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);

  // Rows first, over whole rows at once; then the columns.
  const size_t row_bytes = static_cast<size_t>(image.width) * 3;
  const uint8_t* rows = image.rgb.data();
  if (image.height != height) {
    uint8_t* resampled = image.width == width ? out.rgb.data() : rows_scratch.bytes(row_bytes * height);
    resample_rows(image.rgb.data(), row_bytes, image.height, height, filter, resampled);
    rows = resampled;
  }
  if (image.width == width) {
    if (rows != out.rgb.data()) std::copy(rows, rows + out.rgb.size(), out.rgb.begin());
    return out;
  }
  resample_columns(rows, image.width, height, width, filter, out.rgb.data());
  return out;
}

}  // namespace morvel::scan
