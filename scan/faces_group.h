// Face grouping: puts the faces that look like the same person into one face
// group, so a person is named once and found in all their photos. Every
// stored face of the active face model is clustered afresh with HDBSCAN;
// faces it leaves over join the closest cluster when similar enough; then
// the clusters take over the existing groups they share the most faces with,
// so groups and the names people gave them survive the regrouping. A face
// someone took out of a group is never put back into it.
//
//   MORVEL_TRY(int64_t grouped, regroup_faces(conn));
//
// Runs on the indexer thread with its read-write connection. The clustering,
// quadratic in the number of faces, runs before the write transaction, so
// the index is not held meanwhile; clients then see the old grouping or the
// new one, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "scan/hdbscan.h"

namespace morvel::scan {

// Fewer faces than this are not clustered: every face is left ungrouped.
inline constexpr size_t kFewestFacesToCluster = 4;
// Above this many faces the regrouping warns that it will take a while.
inline constexpr size_t kQuadraticWarningFaces = 20'000;
// A face HDBSCAN left over joins the cluster whose centroid it meets with at
// least this dot product.
inline constexpr double kStrayJoinsAt = 0.6;

// Regroups every face of the active face model; gives how many faces were
// placed in a group. Errors: "face embeddings are not all the same width",
// "clustering faces: …", or a database error; nothing is written then.
Result<int64_t> regroup_faces(db::Connection& conn);

// The faces' labels after HDBSCAN: the first selection, or, when it leaves
// every face as noise, the one that allows a single cluster; then the
// strays, each joining the cluster whose centroid (the normalised mean of
// the cluster's HDBSCAN members) gives the highest dot product, when that is
// at least kStrayJoinsAt. Centroids do not move as strays join.
Result<std::vector<Label>> cluster_faces(const CodeEmbeddings& faces, const HdbscanSettings& settings = {});

}  // namespace morvel::scan
