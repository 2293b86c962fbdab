#include "scan/faces_group.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "core/log.h"
#include "core/work_team.h"
#include "db/face.h"
#include "scan/code_dot.h"
#include "scan/log_targets.h"

namespace morvel::scan {
namespace {

// Lengths at or below this are left alone rather than divided by.
constexpr double kShortest = 1.1920929e-7;
// Stray-to-centroid products a team member should have before another helps.
constexpr size_t kProductsPerMember = 1 << 16;

struct StoredFaces {
  std::vector<int64_t> ids;
  CodeEmbeddings embeddings;
};

Result<StoredFaces> read_faces(db::Connection& conn) {
  StoredFaces faces;
  MORVEL_TRY(db::Statement stmt, conn.prepare("SELECT id, codes, scale FROM photo_face WHERE model = ?1 ORDER BY id"));
  stmt.bind(1, db::FACE_MODEL);
  bool width_differs = false;
  MORVEL_TRY_VOID(db::for_each_row(stmt, [&](const db::Row& row) -> Result<void> {
    MORVEL_TRY(db::FaceCodeRow face, db::read_face_code_row(row));
    if (faces.ids.empty()) faces.embeddings.width = face.codes.size();
    // Read on to the end all the same: the error is about the whole set.
    if (face.codes.size() != faces.embeddings.width) width_differs = true;
    if (width_differs) return {};
    faces.ids.push_back(face.face_id);
    faces.embeddings.codes.insert(faces.embeddings.codes.end(), face.codes.begin(), face.codes.end());
    faces.embeddings.scales.push_back(face.scale);
    return {};
  }));
  if (width_differs) return fail("face embeddings are not all the same width");
  return faces;
}

// The x86-64 baseline has four floats to a vector register; the loader
// picks a wider clone where the processor has one.
#if defined(__x86_64__) && defined(__GNUC__)
#define MORVEL_WIDE_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define MORVEL_WIDE_VECTOR_CLONES
#endif

constexpr size_t kLanes = 16;
constexpr size_t kStrayBlock = 4;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// The dot products of four rows (one after another, `width` apart) with one
// centroid, each summed in sixteen lanes and then in a fixed order, so a
// row's product does not depend on the rows beside it or on the thread.
MORVEL_WIDE_VECTOR_CLONES
void dot_four(const float* rows, const float* centroid, size_t width, float* out) {
  Lanes sum[kStrayBlock] = {};
  for (size_t k = 0; k < width; k += kLanes) {
    Lanes c;
    std::memcpy(&c, centroid + k, sizeof c);
    for (size_t r = 0; r < kStrayBlock; ++r) {
      Lanes x;
      std::memcpy(&x, rows + r * width + k, sizeof x);
      sum[r] += x * c;
    }
  }
  for (size_t r = 0; r < kStrayBlock; ++r) {
    float total = 0;
    for (size_t l = 0; l < kLanes; ++l) total += sum[r][l];
    out[r] = total;
  }
}

// A face's embedding as the index's readers give it (each code times the
// scale, as 32-bit floats), padded with zeros to `width`, a multiple of the
// lanes.
void values_of(const CodeEmbeddings& faces, size_t i, size_t width, float* out) {
  const float scale = faces.scales[i];
  const std::span<const int8_t> codes = faces.row(i);
  for (size_t k = 0; k < width; ++k) out[k] = k < codes.size() ? static_cast<float>(codes[k]) * scale : 0.0f;
}

// Each cluster's centroid: the mean of its members' embeddings, divided by
// its length unless that is all but zero.
std::vector<float> centroids(const CodeEmbeddings& faces, const std::vector<Label>& labels, uint32_t clusters,
                             size_t width) {
  std::vector<double> sum(clusters * width, 0.0);
  std::vector<size_t> members(clusters, 0);
  std::vector<float> values(width);
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!labels[i]) continue;
    values_of(faces, i, width, values.data());
    double* total = sum.data() + *labels[i] * width;
    for (size_t k = 0; k < width; ++k) total[k] += values[k];
    ++members[*labels[i]];
  }
  std::vector<float> out(clusters * width);
  for (uint32_t c = 0; c < clusters; ++c) {
    double* mean = sum.data() + c * width;
    double length = 0;
    for (size_t k = 0; k < width; ++k) {
      mean[k] /= static_cast<double>(members[c]);
      length += mean[k] * mean[k];
    }
    length = std::sqrt(length);
    const double divisor = length > kShortest ? length : 1.0;
    for (size_t k = 0; k < width; ++k) out[c * width + k] = static_cast<float>(mean[k] / divisor);
  }
  return out;
}

void join_strays(const CodeEmbeddings& faces, std::vector<Label>& labels, size_t threads) {
  uint32_t clusters = 0;
  std::vector<size_t> strays;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i]) clusters = std::max(clusters, *labels[i] + 1);
    else strays.push_back(i);
  }
  if (clusters == 0 || strays.empty()) return;
  const size_t width = padded_code_width(faces.width);  // a multiple of the lanes
  const std::vector<float> centroid = centroids(faces, labels, clusters, width);

  // Every stray is weighed against the centroids as they were before any
  // stray joined, so the order of work does not matter. Strays go four at a
  // time, so each centroid is read once for four.
  std::vector<Label> joined(strays.size());
  std::atomic<size_t> next{0};
  size_t members_wanted = WorkTeam::members_for(strays.size() * clusters, kProductsPerMember);
  if (threads != 0) members_wanted = std::min(members_wanted, threads);
  WorkTeam team(members_wanted, "grouping");
  team.run([&](size_t) {
    std::vector<float> rows(kStrayBlock * width, 0.0f);
    float products[kStrayBlock];
    for (size_t first; (first = next.fetch_add(kStrayBlock)) < strays.size();) {
      const size_t in_block = std::min(kStrayBlock, strays.size() - first);
      for (size_t r = 0; r < in_block; ++r) values_of(faces, strays[first + r], width, &rows[r * width]);
      float best[kStrayBlock];
      uint32_t best_cluster[kStrayBlock] = {};
      std::fill_n(best, kStrayBlock, -std::numeric_limits<float>::infinity());
      for (uint32_t c = 0; c < clusters; ++c) {
        dot_four(rows.data(), &centroid[c * width], width, products);
        for (size_t r = 0; r < in_block; ++r)
          if (products[r] > best[r]) {  // on a tie the lower label stays
            best[r] = products[r];
            best_cluster[r] = c;
          }
      }
      for (size_t r = 0; r < in_block; ++r)
        if (best[r] >= kStrayJoinsAt) joined[first + r] = best_cluster[r];
    }
  });
  for (size_t s = 0; s < strays.size(); ++s)
    if (joined[s]) labels[strays[s]] = joined[s];
}

// Carries the old memberships over to the new clusters and writes every
// face's group, in one transaction.
Result<int64_t> store_groups(db::Connection& conn, const std::vector<int64_t>& ids,
                             const std::vector<Label>& labels) {
  // Immediate: the run reads memberships and then writes, and a deferred
  // transaction whose snapshot another writer overtook in between would
  // fail at its first write instead of waiting its turn.
  MORVEL_TRY(db::Transaction tx, db::Transaction::begin(conn, /*immediate=*/true));
  MORVEL_TRY(db::FaceRegrouping faces, db::FaceRegrouping::prepare(conn));

  uint32_t clusters = 0;
  std::map<std::pair<uint32_t, int64_t>, int64_t> votes;  // (label, group now) → faces
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!labels[i]) continue;
    clusters = std::max(clusters, *labels[i] + 1);
    MORVEL_TRY(std::optional<int64_t> now, faces.group_of(ids[i]));
    if (now) ++votes[{*labels[i], *now}];
  }

  // Most shared faces first, then the lower label, then the lower group:
  // each cluster takes the free group it shares the most faces with.
  std::vector<std::tuple<int64_t, uint32_t, int64_t>> order;
  for (const auto& [pair, count] : votes) order.emplace_back(count, pair.first, pair.second);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
  });
  std::vector<std::optional<int64_t>> group_of_label(clusters);
  std::set<int64_t> taken;
  for (const auto& [count, label, group] : order) {
    if (group_of_label[label] || taken.contains(group)) continue;
    group_of_label[label] = group;
    taken.insert(group);
  }
  for (auto& group : group_of_label)
    if (!group) {
      MORVEL_TRY(group, faces.new_group());
    }

  int64_t grouped = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<int64_t> group;
    if (labels[i]) {
      group = group_of_label[*labels[i]];
      MORVEL_TRY(bool rejected, faces.rejected(ids[i], *group));
      if (rejected) group.reset();
    }
    MORVEL_TRY_VOID(faces.set_group(ids[i], group));
    if (group) ++grouped;
  }
  MORVEL_TRY_VOID(db::prune_face_groups(conn));
  MORVEL_TRY_VOID(tx.commit());
  return grouped;
}

}  // namespace

Result<std::vector<Label>> cluster_faces(const CodeEmbeddings& faces, const HdbscanSettings& settings) {
  MORVEL_TRY(ClusterTree tree, build_cluster_tree(faces, settings));
  std::vector<Label> labels = select_clusters(tree, false);
  if (std::none_of(labels.begin(), labels.end(), [](const Label& l) { return l.has_value(); }))
    labels = select_clusters(tree, true);
  join_strays(faces, labels, settings.threads);
  return labels;
}

Result<int64_t> regroup_faces(db::Connection& conn) {
  MORVEL_TRY(StoredFaces faces, read_faces(conn));
  if (faces.ids.empty()) return 0;
  std::vector<Label> labels(faces.ids.size());
  if (faces.ids.size() >= kFewestFacesToCluster) {
    if (faces.ids.size() > kQuadraticWarningFaces)
      log_event(LogLevel::Warn, log_target::kFaceGroups,
                "re-clustering the whole library, which is quadratic and will take a while",
                {field("faces", faces.ids.size())});
    auto clustered = cluster_faces(faces.embeddings);
    if (!clustered) return fail_with(std::move(clustered.error()), "clustering faces");
    labels = std::move(*clustered);
  }
  return store_groups(conn, faces.ids, labels);
}

}  // namespace morvel::scan
