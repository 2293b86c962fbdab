// The faces pass: finds and embeds the faces of every indexed photo that has
// not been through it, on the runner (scan/runner.h): batches of waiting
// photos, find_photo_faces for each on the indexing pool, and one write
// transaction per batch that replaces each photo's faces and marks it done.
// Face finding can be switched off while the pass runs, so it is asked
// again for every photo written.
//
//   MORVEL_TRY(PassReport report, run_faces_pass(conn, cache, models, control));
//   MORVEL_TRY(int64_t grouped, regroup_faces(conn));   // scan/faces_group.h, afterwards
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "scan/faces.h"
#include "scan/runner.h"

namespace morvel::scan {

// Indexed photos the pass has neither done nor given up on, but those of the
// folders away listed at ?2.
inline constexpr std::string_view kFacesSelection =
    "\n    SELECT p.id, p.path, p.size_bytes, p.mtime_ns, p.hash\n      FROM photo p\n"
    "      LEFT JOIN scan_error e ON e.photo_id = p.id AND e.pass = 'faces'\n"
    "     WHERE p.faced_at IS NULL\n       AND p.indexed_at IS NOT NULL\n       AND e.photo_id IS NULL\n"
    "       AND p.folder_id NOT IN (SELECT value FROM json_each(?2))\n"
    "     LIMIT ?1";

// Replaces a photo's faces (their group memberships and rejections go with
// them) and marks it done, with statements prepared on first use.
class FaceWrites {
 public:
  Result<void> write(db::Connection& conn, int64_t photo_id, const std::vector<PhotoFace>& faces);

 private:
  bool prepared_ = false;
  db::Statement clear_, insert_, done_;
};

// The pass as the runner takes it; `writes` must outlive the run.
PassWork<std::vector<PhotoFace>> faces_pass_work(const std::filesystem::path& cache, const FaceModels& models,
                                                 FaceWrites& writes);

// Runs the pass until no photo waits, stop is set, face finding is found
// switched off (after that batch: the photos it did not write keep waiting),
// or a database error ends it. Gives the photos done and failed. The photos
// of the library folders `folders_away` wait for their return: without a
// thumbnail their faces are looked for in the photo itself.
Result<PassReport> run_faces_pass(db::Connection& conn, const std::filesystem::path& cache,
                                  const FaceModels& models, const IndexControl& control,
                                  const std::vector<int64_t>& folders_away = {});

}  // namespace morvel::scan
