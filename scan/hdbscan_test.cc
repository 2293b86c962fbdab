#include "scan/hdbscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace morvel::scan {
namespace {

using ::testing::ElementsAreArray;

constexpr Label kNoise = std::nullopt;

// Points on a line: each code with scale 1, unless a scale is given.
CodeEmbeddings line(std::initializer_list<int> codes, std::vector<float> scales = {}) {
  CodeEmbeddings e;
  e.width = 1;
  for (int c : codes) e.codes.push_back(static_cast<int8_t>(c));
  e.scales = scales.empty() ? std::vector<float>(codes.size(), 1.0f) : scales;
  return e;
}

std::vector<Label> labels_of(const CodeEmbeddings& e, bool allow_single_cluster, HdbscanSettings settings = {}) {
  auto tree = build_cluster_tree(e, settings);
  EXPECT_TRUE(tree) << tree.error().text();
  return tree ? select_clusters(*tree, allow_single_cluster) : std::vector<Label>{};
}

// Three blobs of five and one point far off. The point leaves the root
// first; the root then splits into (A ∪ B) and C, and (A ∪ B) into A and B.
// Clusters are numbered as the condensed tree makes them and labels follow
// that order, not the order of the input: C, made with (A ∪ B), comes first.
TEST(Hdbscan, BlobsAreLabelledInTheCondensedTreesOrder) {
  CodeEmbeddings e = line({-120, -119, -118, -117, -116, -20, -19, -18, -17, -16, 100, 101, 102, 103, 104, 127});
  e.scales.back() = 10.0f;  // 1270: far from everything
  const Label a = 1, b = 2, c = 0;
  const std::vector<Label> expected{a, a, a, a, a, b, b, b, b, b, c, c, c, c, c, kNoise};
  EXPECT_THAT(labels_of(e, false), ElementsAreArray(expected));
  // The root is less stable than its children, so allowing it changes nothing.
  EXPECT_THAT(labels_of(e, true), ElementsAreArray(expected));
}

// Evenly spaced points never split into two parts of three: only the root
// holds them, so no cluster without the root. With it, the points still in
// the root at its last split belong to it; the two ends, whose core distance
// is twice the spacing, left earlier.
TEST(Hdbscan, AChainIsOneClusterOnlyWhenTheRootIsAllowed) {
  const CodeEmbeddings chain = line({0, 10, 20, 30, 40, 50, 60, 70, 80, 90});
  EXPECT_THAT(labels_of(chain, false), ElementsAreArray(std::vector<Label>(10, kNoise)));
  std::vector<Label> inner(10, 0);
  inner.front() = inner.back() = kNoise;
  EXPECT_THAT(labels_of(chain, true), ElementsAreArray(inner));
}

// Identical embeddings (the same photo twice) part at distance 0; their
// clusters are the most stable of all and nothing turns into NaN.
TEST(Hdbscan, IdenticalEmbeddingsFormTheirOwnClusters) {
  const CodeEmbeddings twins = line({5, 5, 5, 5, 5, 5, 90, 90, 90, 90, 90, 90});
  std::vector<Label> expected(12, 0);
  std::fill(expected.begin() + 6, expected.end(), 1);
  EXPECT_THAT(labels_of(twins, false), ElementsAreArray(expected));
}

TEST(Hdbscan, TooFewPointsAreNoise) {
  for (const CodeEmbeddings& e : {line({}), line({3}), line({3, 4}), line({1, 2, 3})}) {
    SCOPED_TRACE(e.count());
    EXPECT_THAT(labels_of(e, false), ElementsAreArray(std::vector<Label>(e.count(), kNoise)));
  }
}

TEST(Hdbscan, RefusesWhatItCannotMeasure) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  CodeEmbeddings short_codes = line({1, 2, 3});
  short_codes.codes.pop_back();
  CodeEmbeddings too_wide;
  too_wide.width = 70000;
  struct Case {
    CodeEmbeddings embeddings;
    std::string error;
  };
  const Case cases[] = {
      {line({1, 2, 3, 4}, {1, 1, nan, 1}), "embedding 2 holds a value that is not finite"},
      {line({1, 2, 3, 4}, {inf, 1, 1, 1}), "embedding 0 holds a value that is not finite"},
      {short_codes, "the codes do not fill 3 embeddings of 1"},
      {too_wide, "embeddings of 70000 values are wider than 65536"},
  };
  for (const Case& c : cases) {
    auto tree = build_cluster_tree(c.embeddings, {});
    ASSERT_FALSE(tree) << c.error;
    EXPECT_EQ(tree.error().text(), c.error);
  }
}

// Random rows of an awkward width (padded inside), every int8 value and
// scales far apart: the core distance is the exact distance to the
// min_samples-th closest row, itself counted first; with fewer rows than
// that, the farthest one.
TEST(Hdbscan, CoreDistancesAreExact) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_real_distribution<float> scale(0.001f, 2.0f);
  CodeEmbeddings e;
  e.width = 70;
  for (size_t i = 0; i < 13; ++i) {
    for (size_t k = 0; k < e.width; ++k) e.codes.push_back(static_cast<int8_t>(code(random)));
    e.scales.push_back(scale(random));
  }
  const auto distance = [&](size_t i, size_t j) {
    double sum = 0;
    for (size_t k = 0; k < e.width; ++k) {
      const double d = e.row(i)[k] * double{e.scales[i]} - e.row(j)[k] * double{e.scales[j]};
      sum += d * d;
    }
    return sum;
  };
  for (size_t min_samples : {1, 3, 13, 20}) {
    auto core = core_distances_squared(e, {.min_samples = min_samples});
    ASSERT_TRUE(core);
    for (size_t i = 0; i < e.count(); ++i) {
      std::vector<double> all;
      for (size_t j = 0; j < e.count(); ++j) all.push_back(distance(i, j));
      std::sort(all.begin(), all.end());
      const double expected = all[std::min(min_samples, e.count()) - 1];
      EXPECT_NEAR((*core)[i], expected, 1e-9 * std::max(1.0, expected)) << "row " << i << " k " << min_samples;
    }
  }
}

// Identities with noisy faces, strays and exact duplicates, many enough
// that the work is shared: the labels are the same with one thread as with
// a team, so no tie depends on who got there first.
TEST(Hdbscan, LabelsDoNotDependOnThreads) {
  std::mt19937 random(5);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const size_t width = 64, identities = 60, faces = 5000;
  std::vector<std::vector<float>> centre(identities, std::vector<float>(width));
  for (auto& c : centre)
    for (auto& v : c) v = gauss(random);
  CodeEmbeddings e;
  e.width = width;
  for (size_t i = 0; i < faces; ++i) {
    std::vector<float> v(width);
    const bool stray = i % 10 == 9;
    for (size_t k = 0; k < width; ++k) v[k] = stray ? gauss(random) : centre[i % identities][k] + 0.3f * gauss(random);
    float top = 0;
    for (float x : v) top = std::max(top, std::abs(x));
    if (i % 97 == 1) {  // an exact copy of the face before
      e.codes.insert(e.codes.end(), e.codes.end() - static_cast<std::ptrdiff_t>(width), e.codes.end());
      e.scales.push_back(e.scales.back());
      continue;
    }
    for (float x : v) e.codes.push_back(static_cast<int8_t>(std::lround(x / top * 127)));
    e.scales.push_back(top / 127);
  }
  const std::vector<Label> alone = labels_of(e, false, {.threads = 1});
  const std::vector<Label> team = labels_of(e, false, {});
  EXPECT_EQ(alone, team);
  EXPECT_GE(std::count_if(alone.begin(), alone.end(), [](const Label& l) { return l.has_value(); }), 4000);
}

}  // namespace
}  // namespace morvel::scan
