// HDBSCAN over int8 embeddings with one scale each (value = code × scale),
// Euclidean distance, in its usual formulation: the core distance of a point
// is the distance to its min_samples-th closest point, itself counted first;
// mutual reachability is the largest of the two core distances and the
// distance; its minimum spanning tree (Prim's over the dense graph, O(n²)
// time and O(n) memory) gives the single-linkage tree, which is condensed at
// the minimum cluster size and cut by excess of mass.
//
//   MORVEL_TRY(ClusterTree tree, build_cluster_tree(embeddings, {}));
//   std::vector<Label> labels = select_clusters(tree, false);
//   if (all_noise(labels)) labels = select_clusters(tree, true);
//
// Building the tree is the quadratic part; it runs on every processor with
// exact integer dot products. Ties break by point order everywhere, so the
// labels never depend on the number of threads. Labels number the selected
// clusters in the condensed tree's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace morvel::scan {

// `count` vectors of `width` codes, one after another, and a scale each.
struct CodeEmbeddings {
  size_t width = 0;
  std::vector<int8_t> codes;
  std::vector<float> scales;

  size_t count() const { return scales.size(); }
  std::span<const int8_t> row(size_t i) const { return {codes.data() + i * width, width}; }
};

struct HdbscanSettings {
  size_t min_cluster_size = 3;
  size_t min_samples = 3;
  // 0: one thread per processor online, fewer for small inputs.
  size_t threads = 0;
};

// One edge of the condensed tree: a point or a cluster leaving `parent` at
// `lambda` (1 / distance). Points are 0 … n − 1, clusters n, n + 1, … with
// the root n.
struct CondensedEdge {
  uint32_t parent = 0;
  uint32_t child = 0;
  double lambda = 0;
  uint32_t child_size = 0;
};

struct ClusterTree {
  size_t points = 0;
  size_t clusters = 0;  // the root included
  std::vector<CondensedEdge> edges;
};

// A cluster number, or none for noise.
using Label = std::optional<uint32_t>;

// Builds the condensed tree. Errors: "embedding {i} holds a value that is not
// finite" (a scale that is not a finite number), "embeddings of {n} values
// are wider than {max}", "the codes do not fill {n} embeddings of {w}".
Result<ClusterTree> build_cluster_tree(const CodeEmbeddings& embeddings, const HdbscanSettings& settings);

// The flat clustering by excess of mass. Without a single cluster allowed
// the root is never selected; with it, the root may be, and then only the
// points that stay until the root's last split belong to it.
std::vector<Label> select_clusters(const ClusterTree& tree, bool allow_single_cluster);

// Core distances (squared), for tests: each point's squared distance to its
// min_samples-th closest point, itself counted first.
Result<std::vector<double>> core_distances_squared(const CodeEmbeddings& embeddings, const HdbscanSettings& settings);

}  // namespace morvel::scan
