#include "scan/hdbscan.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "scan/code_dot.h"
#include "core/work_team.h"

namespace morvel::scan {
namespace {

// Rows a member of the team should have per step before another member pays
// for its synchronisation.
constexpr size_t kRowsPerMember = 1024;
// Rows scanned together in the core-distance pass, so each other row is
// read once for four.
constexpr size_t kRowBlock = 4;
// The lambda of points that part at distance 0 (identical embeddings): above
// every 1 / distance of two different ones, yet finite, so stabilities stay
// numbers (an infinite lambda would make them infinite or NaN).
constexpr double kLambdaOfZero = 1e300;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The squared distance of two rows from their squared lengths, scales and
// integer dot product: exact in its parts, and the same expression whichever
// row comes first, so d(i, j) == d(j, i) to the bit wherever it is worked out.
inline double squared_distance(double length_a, double length_b, double scale_a, double scale_b, int32_t dot) {
  const double d = (length_a + length_b) - 2.0 * (scale_a * scale_b) * dot;
  return d > 0 ? d : 0.0;
}

// The embeddings laid out for the kernels: rows padded with zeros to the
// kernel width, each row's scale and squared length.
struct Rows {
  size_t count = 0;
  size_t width = 0;  // padded
  std::unique_ptr<int8_t[]> codes;
  std::vector<double> scale;
  std::vector<double> length_squared;  // scale² × Σ code²

  const int8_t* row(size_t i) const { return codes.get() + i * width; }
  int8_t* row(size_t i) { return codes.get() + i * width; }

  double distance_squared(size_t i, size_t j, int32_t dot) const {
    return squared_distance(length_squared[i], length_squared[j], scale[i], scale[j], dot);
  }
};

Result<Rows> lay_out(const CodeEmbeddings& embeddings) {
  const size_t n = embeddings.count();
  if (embeddings.width > kMaxCodeWidth)
    return fail("embeddings of " + std::to_string(embeddings.width) + " values are wider than " +
                std::to_string(kMaxCodeWidth));
  if (embeddings.codes.size() != n * embeddings.width)
    return fail("the codes do not fill " + std::to_string(n) + " embeddings of " + std::to_string(embeddings.width));
  Rows rows;
  rows.count = n;
  rows.width = padded_code_width(embeddings.width);
  rows.codes = std::make_unique<int8_t[]>(n * rows.width);  // zeroed: the padding adds nothing
  rows.scale.resize(n);
  rows.length_squared.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const float scale = embeddings.scales[i];
    if (!std::isfinite(scale))
      return fail("embedding " + std::to_string(i) + " holds a value that is not finite");
    const std::span<const int8_t> codes = embeddings.row(i);
    std::memcpy(rows.row(i), codes.data(), codes.size());
    int64_t sum = 0;
    for (int8_t c : codes) sum += int64_t{c} * c;
    rows.scale[i] = scale;
    rows.length_squared[i] = rows.scale[i] * rows.scale[i] * static_cast<double>(sum);
  }
  return rows;
}

// Keeps the k smallest values offered in values[0 … k), ascending.
inline void offer(double* values, size_t k, double v) {
  if (!(v < values[k - 1])) return;
  size_t at = k - 1;
  while (at > 0 && values[at - 1] > v) {
    values[at] = values[at - 1];
    --at;
  }
  values[at] = v;
}

size_t members_wanted(const HdbscanSettings& settings, size_t rows) {
  const size_t fitting = WorkTeam::members_for(rows, kRowsPerMember);
  return settings.threads == 0 ? fitting : std::min(settings.threads, fitting);
}

// Squared core distance of every row: the (k − 1)-th smallest distance to
// another row, k = min_samples counting the row itself. Each pair is
// measured once: a block of four rows is measured against every row after
// its first, and the distance counts for both sides, the far side's in the
// member's own list, merged at the end.
std::vector<double> core_distances(const Rows& rows, size_t min_samples, WorkTeam& team) {
  const size_t n = rows.count;
  std::vector<double> core(n, 0.0);
  const size_t k = std::min(std::max<size_t>(min_samples, 1) - 1, n == 0 ? 0 : n - 1);
  if (k == 0) return core;
  const CodeKernels& kernels = code_kernels();
  std::vector<double> near(n * k, kInfinity);  // rows' own lists, each written by its block's member
  std::vector<std::vector<double>> far(team.size());
  std::atomic<size_t> next_block{0};
  team.run([&](size_t member) {
    std::vector<double>& seen = far[member];
    seen.assign(n * k, kInfinity);
    std::vector<int16_t> wide(kRowBlock * rows.width);
    int32_t dots[kRowBlock];
    for (size_t first; (first = next_block.fetch_add(1) * kRowBlock) < n;) {
      const size_t in_block = std::min(kRowBlock, n - first);
      std::fill(wide.begin(), wide.end(), int16_t{0});
      for (size_t r = 0; r < in_block; ++r)
        widen_codes({rows.row(first + r), rows.width}, {wide.data() + r * rows.width, rows.width});
      for (size_t j = first + 1; j < n; ++j) {
        kernels.dot4(wide.data(), rows.row(j), rows.width, dots);
        for (size_t r = 0; r < in_block && first + r < j; ++r) {
          const double d = rows.distance_squared(first + r, j, dots[r]);
          offer(&near[(first + r) * k], k, d);
          offer(&seen[j * k], k, d);
        }
      }
    }
  });
  for (size_t i = 0; i < n; ++i) {
    double* best = &near[i * k];
    for (const std::vector<double>& seen : far)
      for (size_t m = 0; m < k && !seen.empty(); ++m) offer(best, k, seen[i * k + m]);
    core[i] = best[k - 1];
  }
  return core;
}

struct TreeEdge {
  uint32_t from = 0;
  uint32_t to = 0;
  double weight_squared = 0;
};

// Prim's algorithm over the complete mutual-reachability graph. The rows not
// yet in the tree are kept packed at the front of `slot` arrays, their codes
// moved along, so every step streams through one contiguous block that
// shrinks as the tree grows. A row whose best weight already equals one of
// the two core distances cannot improve and is not measured.
class SpanningTree {
 public:
  SpanningTree(const Rows& rows, const std::vector<double>& core)
      : rows_(rows), width_(rows.width), remaining_(rows.count) {
    const size_t n = rows.count;
    codes_ = std::make_unique<int8_t[]>(n * width_);
    std::memcpy(codes_.get(), rows.codes.get(), n * width_);
    vertex_.resize(n);
    std::iota(vertex_.begin(), vertex_.end(), 0u);
    key_.assign(n, kInfinity);
    source_.assign(n, 0);
    core_ = core;
    scale_ = rows.scale;
    length_squared_ = rows.length_squared;
    current_wide_.resize(width_);
    edges_.reserve(n > 0 ? n - 1 : 0);
    if (n > 0) take(0);  // the tree starts at the first row
  }

  std::vector<TreeEdge> grow(WorkTeam& team) {
    const size_t members = team.size();
    if (members > 1 && remaining_ >= members * kRowsPerMember) {
      std::vector<Best> best(members);
      bool in_step = true;
      std::barrier step(static_cast<std::ptrdiff_t>(members), [&]() noexcept {
        take(pick(best));
        in_step = remaining_ >= members * kRowsPerMember;
      });
      team.run([&](size_t member) {
        while (in_step) {
          const size_t lo = remaining_ * member / members, hi = remaining_ * (member + 1) / members;
          best[member] = update(lo, hi);
          step.arrive_and_wait();
        }
      });
    }
    while (remaining_ > 0) {
      Best only = update(0, remaining_);
      take(only.slot);
    }
    return std::move(edges_);
  }

 private:
  struct alignas(64) Best {
    size_t slot = 0;
    double key = kInfinity;
    uint32_t vertex = std::numeric_limits<uint32_t>::max();
  };

  static bool before(double key, uint32_t vertex, const Best& than) {
    return key < than.key || (key == than.key && vertex < than.vertex);
  }

  // Lowers the keys of slots [lo, hi) by the row just added, and gives the
  // smallest key among them (lowest row on a tie).
  Best update(size_t lo, size_t hi) {
    const CodeKernels& kernels = code_kernels();
    Best best;
    for (size_t s = lo; s < hi; ++s) {
      const double floor = std::max(current_core_, core_[s]);
      if (floor < key_[s]) {
        const int32_t dot = kernels.dot(current_wide_.data(), codes_.get() + s * width_, width_);
        const double weight =
            std::max(floor, squared_distance(current_length_, length_squared_[s], current_scale_, scale_[s], dot));
        if (weight < key_[s]) {
          key_[s] = weight;
          source_[s] = current_;
        }
      }
      if (before(key_[s], vertex_[s], best)) best = {s, key_[s], vertex_[s]};
    }
    return best;
  }

  static size_t pick(const std::vector<Best>& best) {
    Best winner;
    for (const Best& b : best)
      if (before(b.key, b.vertex, winner)) winner = b;
    return winner.slot;
  }

  // Adds the row in `slot` to the tree (with its edge, but for the first) and
  // fills the slot with the last remaining row.
  void take(size_t slot) {
    const uint32_t v = vertex_[slot];
    if (remaining_ < rows_.count) edges_.push_back({source_[slot], v, key_[slot]});
    current_ = v;
    current_core_ = core_[slot];
    current_scale_ = scale_[slot];
    current_length_ = length_squared_[slot];
    widen_codes({codes_.get() + slot * width_, width_}, current_wide_);
    const size_t last = --remaining_;
    if (slot != last) {
      vertex_[slot] = vertex_[last];
      key_[slot] = key_[last];
      source_[slot] = source_[last];
      core_[slot] = core_[last];
      scale_[slot] = scale_[last];
      length_squared_[slot] = length_squared_[last];
      std::memcpy(codes_.get() + slot * width_, codes_.get() + last * width_, width_);
    }
  }

  const Rows& rows_;
  const size_t width_;
  size_t remaining_;
  std::unique_ptr<int8_t[]> codes_;
  std::vector<uint32_t> vertex_;
  std::vector<double> key_;  // the best weight (squared) to the tree so far
  std::vector<uint32_t> source_;
  std::vector<double> core_;
  std::vector<double> scale_;
  std::vector<double> length_squared_;
  uint32_t current_ = 0;  // the row added last
  double current_core_ = 0, current_scale_ = 0, current_length_ = 0;
  std::vector<int16_t> current_wide_;
  std::vector<TreeEdge> edges_;
};

// The single-linkage tree: merge i makes node n + i of its two parts.
struct Merge {
  uint32_t left = 0, right = 0;
  double distance = 0;
  uint32_t size = 0;
};

std::vector<Merge> single_linkage(std::vector<TreeEdge> edges, size_t n) {
  // Equal weights keep the order in which the tree took them.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const TreeEdge& a, const TreeEdge& b) { return a.weight_squared < b.weight_squared; });
  std::vector<uint32_t> parent(2 * n, 0);
  std::iota(parent.begin(), parent.end(), 0u);
  std::vector<uint32_t> size(2 * n, 1);
  const auto find = [&](uint32_t x) {
    uint32_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) x = std::exchange(parent[x], root);
    return root;
  };
  std::vector<Merge> merges;
  merges.reserve(edges.size());
  uint32_t next = static_cast<uint32_t>(n);
  for (const TreeEdge& e : edges) {
    const uint32_t a = find(e.from), b = find(e.to);
    merges.push_back({a, b, std::sqrt(e.weight_squared), size[a] + size[b]});
    parent[a] = parent[b] = next;
    size[next] = size[a] + size[b];
    ++next;
  }
  return merges;
}

double lambda_of(double distance) { return distance > 0 ? std::min(1.0 / distance, kLambdaOfZero) : kLambdaOfZero; }

// Walks the hierarchy top-down, level by level: a split into two parts of at
// least the minimum size makes two new clusters; a part below it leaves its
// parent point by point; a part at or above it goes on as its parent.
ClusterTree condense(const std::vector<Merge>& merges, size_t n, size_t min_cluster_size) {
  ClusterTree tree;
  tree.points = n;
  tree.clusters = 1;
  if (n < 2) return tree;
  const uint32_t root = static_cast<uint32_t>(2 * n - 2);
  const auto size_of = [&](uint32_t node) -> uint32_t { return node < n ? 1 : merges[node - n].size; };
  const auto level_order = [&](uint32_t from, std::vector<uint32_t>& order) {
    order.clear();
    order.push_back(from);
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] >= n) {
        order.push_back(merges[order[i] - n].left);
        order.push_back(merges[order[i] - n].right);
      }
  };
  std::vector<uint32_t> order, part;
  level_order(root, order);
  std::vector<uint32_t> relabel(2 * n - 1, 0);
  std::vector<bool> ignore(2 * n - 1, false);
  relabel[root] = static_cast<uint32_t>(n);
  uint32_t next_label = static_cast<uint32_t>(n + 1);

  const auto leave_point_by_point = [&](uint32_t node, uint32_t cluster, double lambda) {
    level_order(node, part);
    for (uint32_t sub : part) {
      if (sub < n) tree.edges.push_back({cluster, sub, lambda, 1});
      ignore[sub] = true;
    }
  };
  for (uint32_t node : order) {
    if (node < n || ignore[node]) continue;
    const Merge& m = merges[node - n];
    const double lambda = lambda_of(m.distance);
    const uint32_t cluster = relabel[node];
    const bool left_big = size_of(m.left) >= min_cluster_size, right_big = size_of(m.right) >= min_cluster_size;
    if (left_big && right_big) {
      for (uint32_t child : {m.left, m.right}) {
        relabel[child] = next_label++;
        tree.edges.push_back({cluster, relabel[child], lambda, size_of(child)});
      }
    } else if (!left_big && !right_big) {
      leave_point_by_point(m.left, cluster, lambda);
      leave_point_by_point(m.right, cluster, lambda);
    } else if (!left_big) {
      relabel[m.right] = cluster;
      leave_point_by_point(m.left, cluster, lambda);
    } else {
      relabel[m.left] = cluster;
      leave_point_by_point(m.right, cluster, lambda);
    }
  }
  tree.clusters = next_label - n;
  return tree;
}

}  // namespace

Result<std::vector<double>> core_distances_squared(const CodeEmbeddings& embeddings, const HdbscanSettings& settings) {
  MORVEL_TRY(Rows rows, lay_out(embeddings));
  WorkTeam team(members_wanted(settings, rows.count), "grouping");
  return core_distances(rows, settings.min_samples, team);
}

Result<ClusterTree> build_cluster_tree(const CodeEmbeddings& embeddings, const HdbscanSettings& settings) {
  MORVEL_TRY(Rows rows, lay_out(embeddings));
  const size_t n = rows.count;
  if (n >= std::numeric_limits<uint32_t>::max() / 2) return fail("too many embeddings to cluster");
  WorkTeam team(members_wanted(settings, n), "grouping");
  const std::vector<double> core = core_distances(rows, settings.min_samples, team);
  std::vector<TreeEdge> edges = SpanningTree(rows, core).grow(team);
  return condense(single_linkage(std::move(edges), n), n, std::max<size_t>(settings.min_cluster_size, 2));
}

std::vector<Label> select_clusters(const ClusterTree& tree, bool allow_single_cluster) {
  const size_t n = tree.points;
  std::vector<Label> labels(n);
  if (tree.clusters == 0 || tree.edges.empty()) return labels;
  const uint32_t root = static_cast<uint32_t>(n);
  const auto index = [&](uint32_t cluster) { return cluster - root; };

  // Stability: the sum over what leaves a cluster of (lambda at leaving −
  // lambda at the cluster's birth) × how many points leave.
  std::vector<double> birth(tree.clusters, 0.0);
  std::vector<uint32_t> parent_of(tree.clusters, root);
  std::vector<std::vector<uint32_t>> children(tree.clusters);
  for (const CondensedEdge& e : tree.edges)
    if (e.child >= root) {
      birth[index(e.child)] = e.lambda;
      parent_of[index(e.child)] = e.parent;
      children[index(e.parent)].push_back(e.child);
    }
  std::vector<double> stability(tree.clusters, 0.0);
  for (const CondensedEdge& e : tree.edges)
    stability[index(e.parent)] += (e.lambda - birth[index(e.parent)]) * e.child_size;

  // Excess of mass, children before parents: a cluster is kept unless its
  // children together are more stable, and keeping it drops everything below.
  std::vector<bool> selected(tree.clusters, false);
  const size_t lowest = allow_single_cluster ? 0 : 1;
  for (size_t c = lowest; c < tree.clusters; ++c) selected[c] = true;
  std::vector<uint32_t> below;
  for (size_t c = tree.clusters; c-- > lowest;) {
    double of_children = 0;
    for (uint32_t child : children[c]) of_children += stability[index(child)];
    if (of_children > stability[c]) {
      selected[c] = false;
      stability[c] = of_children;
      continue;
    }
    below.assign(children[c].begin(), children[c].end());
    while (!below.empty()) {
      const uint32_t sub = below.back();
      below.pop_back();
      selected[index(sub)] = false;
      below.insert(below.end(), children[index(sub)].begin(), children[index(sub)].end());
    }
  }

  std::vector<Label> label_of(tree.clusters);
  uint32_t next = 0;
  for (size_t c = 0; c < tree.clusters; ++c)
    if (selected[c]) label_of[c] = next++;

  if (selected[0]) {
    // The root kept as the one cluster: only the points still in it at its
    // last split belong to it.
    double last = 0;
    for (const CondensedEdge& e : tree.edges)
      if (e.parent == root) last = std::max(last, e.lambda);
    for (const CondensedEdge& e : tree.edges)
      if (e.child < root && e.lambda >= last) labels[e.child] = 0;
    return labels;
  }
  // Every other point belongs to its nearest selected ancestor; a cluster's
  // id is above its parent's, so one pass in id order settles them all.
  std::vector<Label> owner(tree.clusters);
  for (size_t c = 1; c < tree.clusters; ++c)
    owner[c] = selected[c] ? label_of[c] : owner[index(parent_of[c])];
  for (const CondensedEdge& e : tree.edges)
    if (e.child < root) labels[e.child] = owner[index(e.parent)];
  return labels;
}

}  // namespace morvel::scan
