/*
 * Converts colours between packed sRGB and OKLab, sorts an OKLab colour into one of twelve
 * buckets, and finds a photo's dominant colours. dominant_colours samples pixels evenly and
 * converts each through a 256-entry linear-light table. It seeds up to five clusters by
 * farthest-point choice and runs k-means. It then merges centres closer than 0.055 into the first
 * larger one already kept. All arithmetic is single-precision, and no state is kept beyond the
 * table built on first use.
 */
#include "scan/colour.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace morvel::scan {
namespace {

// The sRGB decoding curve: bytes up to 10 (0.04045 · 255 ≈ 10.3) scale linearly, higher ones
// follow the 2.4 power; 0 gives 0 and 255 gives 1.
float compute_linear(uint8_t byte) {
  float v = static_cast<float>(byte) / 255.0f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// The 256 values worked out once: every photo's colours convert thousands
// of samples.
float linear_channel(uint8_t byte) {
  // A function-local static, filled once on the first call even with concurrent callers.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = compute_linear(static_cast<uint8_t>(i));
    return t;
  }();
  return table[byte];
}

}  // namespace

// The OKLab matrices: linear sRGB to l, m and s, their cube roots, then L, a and b; white comes
// out near L 1 with a and b near 0.
Oklab srgb_to_oklab(PackedRgb colour) {
  float r = linear_channel(red_of(colour));
  float g = linear_channel(green_of(colour));
  float b = linear_channel(blue_of(colour));

  float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
  float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
  float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
  l = std::cbrt(l);
  m = std::cbrt(m);
  s = std::cbrt(s);

  return Oklab{
      0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
      1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
      0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s,
  };
}

uint8_t colour_bucket(const Oklab& c) {
  // Chroma is the distance from the neutral axis; below 0.035 only lightness decides, and 0.85
  // itself is still grey.
  float chroma = std::sqrt(c.a * c.a + c.b * c.b);
  if (chroma < 0.035f) {
    if (c.l < 0.28f) return 0;
    if (c.l > 0.85f) return 2;
    return 1;
  }
  // A coloured but very dark colour is black whatever its hue.
  if (c.l < 0.16f) return 0;

  // atan2 gives radians from −π to π; 57.29578 is 180/π, and negative hues move up by 360, so hue
  // runs from 0 to 360.
  float hue = std::atan2(c.b, c.a) * 57.29578f;
  if (hue < 0) hue += 360.0f;

  uint8_t bucket;
  // Hues from 350 to 360 wrap round to red, along with those below 40.
  if (hue < 40.0f) bucket = 3;
  else if (hue < 90.0f) bucket = 4;
  else if (hue < 125.0f) bucket = 6;
  else if (hue < 175.0f) bucket = 7;
  else if (hue < 230.0f) bucket = 8;
  else if (hue < 290.0f) bucket = 9;
  else if (hue < 325.0f) bucket = 10;
  else if (hue < 350.0f) bucket = 11;
  else bucket = 3;

  // Dark, dull reds and oranges are what people call brown.
  if ((bucket == 3 || bucket == 4) && c.l < 0.55f && chroma < 0.14f) return 5;
  return bucket;
}

}  // namespace morvel::scan

namespace morvel::scan {
namespace {

// Clamps linear light to 0..1 first, so out-of-gamut values end as 0 or 255, then applies the sRGB
// encoding; 1.0 gives 1.055 − 0.055 = 1, byte 255.
uint8_t encode_channel(float linear) {
  const float x = std::clamp(linear, 0.0f, 1.0f);
  const float v = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
  return static_cast<uint8_t>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f));
}

// Euclidean distance in OKLab, used for seeding, clustering and merging.
float distance(const Oklab& p, const Oklab& q) {
  const float dl = p.l - q.l, da = p.a - q.a, db = p.b - q.b;
  return std::sqrt(dl * dl + da * da + db * db);
}

constexpr size_t kMaxSamples = 8000;
constexpr size_t kMaxColours = 5;
constexpr int kMaxRounds = 16;
constexpr float kMergeDistance = 0.055f;
constexpr float kSameColour = 1.1920929e-7f;  // 2^-23

// The step rounds up so at most 8,000 samples are taken: 8,000 pixels give step 1; 8,001 give step
// 2 and samples at 0, 2, …, 8,000, which is 4,001 of them.
std::vector<Oklab> sample(std::span<const uint8_t> rgb) {
  const size_t pixels = rgb.size() / 3;
  const size_t step = std::max<size_t>(1, (pixels + kMaxSamples - 1) / kMaxSamples);
  std::vector<Oklab> samples;
  samples.reserve(pixels / step + 1);
  for (size_t i = 0; i < pixels; i += step)
    samples.push_back(srgb_to_oklab(pack_rgb(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2])));
  return samples;
}

// Farthest-point seeds: the sample farthest from the mean, then each time
// the sample farthest from its nearest seed (the later one on ties), until
// k seeds or until the farthest is no farther than the same colour.
std::vector<Oklab> seeds(const std::vector<Oklab>& samples) {
  Oklab mean;
  for (const Oklab& s : samples) {
    mean.l += s.l;
    mean.a += s.a;
    mean.b += s.b;
  }
  // The mean divides by the sample count, so samples must not be empty; dominant_colours always
  // passes at least one.
  const float n = static_cast<float>(samples.size());
  mean = {mean.l / n, mean.a / n, mean.b / n};

  size_t first = 0;
  float farthest = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    const float d = distance(samples[i], mean);
    // >= lets a later sample win ties.
    if (d >= farthest) farthest = d, first = i;
  }
  std::vector<Oklab> chosen = {samples[first]};
  // With fewer than five samples there can be no more seeds than samples.
  const size_t k = std::min(samples.size(), kMaxColours);
  std::vector<float> nearest(samples.size());
  // nearest[i] is each sample's distance to its closest seed so far, lowered as seeds are added.
  for (size_t i = 0; i < samples.size(); ++i) nearest[i] = distance(samples[i], chosen[0]);
  while (chosen.size() < k) {
    size_t candidate = 0;
    float best = -1;
    for (size_t i = 0; i < samples.size(); ++i)
      if (nearest[i] >= best) best = nearest[i], candidate = i;
    // Every sample already sits on a seed, so a further seed would repeat one.
    if (best < kSameColour) break;
    chosen.push_back(samples[candidate]);
    for (size_t i = 0; i < samples.size(); ++i) nearest[i] = std::min(nearest[i], distance(samples[i], chosen.back()));
  }
  return chosen;
}

}  // namespace

PackedRgb oklab_to_srgb(const Oklab& c) {
  const float l_ = c.l + 0.3963377774f * c.a + 0.2158037573f * c.b;
  const float m_ = c.l - 0.1055613458f * c.a - 0.0638541728f * c.b;
  const float s_ = c.l - 0.0894841775f * c.a - 1.2914855480f * c.b;
  const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  const float r = 4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s;
  const float g = -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s;
  const float b = -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s;
  return pack_rgb(encode_channel(r), encode_channel(g), encode_channel(b));
}

std::vector<DominantColour> dominant_colours(std::span<const uint8_t> rgb) {
  // Fewer than three bytes hold no whole pixel; sample's division by 3 drops the bytes of a
  // trailing partial pixel.
  if (rgb.size() < 3) return {};
  const std::vector<Oklab> samples = sample(rgb);
  std::vector<Oklab> centres = seeds(samples);

  // k-means: everything starts in cluster 0; a round that moves nothing ends it.
  std::vector<size_t> cluster(samples.size(), 0);
  // If the first round leaves every sample in cluster 0, the loop stops before any mean is taken,
  // and the seeds stand as centres.
  for (int round = 0; round < kMaxRounds; ++round) {
    bool changed = false;
    for (size_t i = 0; i < samples.size(); ++i) {
      size_t best = 0;
      float best_d = distance(samples[i], centres[0]);
      // Strict < sends a sample equidistant from two centres to the lower-numbered one.
      for (size_t c = 1; c < centres.size(); ++c) {
        const float d = distance(samples[i], centres[c]);
        if (d < best_d) best_d = d, best = c;
      }
      if (best != cluster[i]) changed = true, cluster[i] = best;
    }
    if (!changed) break;
    std::vector<Oklab> sums(centres.size());
    std::vector<size_t> counts(centres.size(), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
      Oklab& s = sums[cluster[i]];
      s.l += samples[i].l;
      s.a += samples[i].a;
      s.b += samples[i].b;
      ++counts[cluster[i]];
    }
    for (size_t c = 0; c < centres.size(); ++c) {
      if (counts[c] == 0) continue;  // an empty cluster's centre stays
      const float n = static_cast<float>(counts[c]);
      centres[c] = {sums[c].l / n, sums[c].a / n, sums[c].b / n};
    }
  }

  // Counts come from the final assignment; clusters left empty are dropped.
  std::vector<size_t> counts(centres.size(), 0);
  for (size_t c : cluster) ++counts[c];
  std::vector<DominantColour> colours;
  for (size_t c = 0; c < centres.size(); ++c) {
    if (counts[c] == 0) continue;
    colours.push_back({colour_bucket(centres[c]), centres[c],
                       static_cast<float>(counts[c]) / static_cast<float>(samples.size()), oklab_to_srgb(centres[c])});
  }
  // stable_sort keeps cluster order among equal coverages.
  std::stable_sort(colours.begin(), colours.end(),
                   [](const DominantColour& x, const DominantColour& y) { return x.coverage > y.coverage; });

  std::vector<DominantColour> merged;
  // Colours come largest first, so each merges into the first kept colour within 0.055, which
  // covers at least as much. The kept colour's centre, bucket and rgb stay its own; only its
  // coverage grows.
  for (const DominantColour& colour : colours) {
    auto near = std::find_if(merged.begin(), merged.end(), [&](const DominantColour& kept) {
      return distance(kept.centre, colour.centre) < kMergeDistance;
    });
    if (near != merged.end()) near->coverage += colour.coverage;
    else merged.push_back(colour);
  }
  if (merged.size() > kMaxColours) merged.resize(kMaxColours);
  return merged;
}

}  // namespace morvel::scan
