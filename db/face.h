// Faces and people in the index: naming, merging, pruning and listing face
// groups (a named group is a person), taking a face out of a group for good,
// forgetting every face, dropping faces of another face model, and the row
// readers that the face grouping and the log scrubber run over their queries.
// Nothing here is synced: face data never leaves the computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/rows.h"
#include "db/sqlite.h"

namespace morvel::db {

// The id of the face model (detector and recogniser pair) in use.
inline constexpr int64_t FACE_MODEL = 1;
// How many sample faces `list_face_groups` gives per group.
inline constexpr int64_t FACE_SAMPLES = 4;

// One face as the window shows it: the box as fractions of the measured image.
struct FaceSample {
  int64_t face_id = 0;
  int64_t photo_id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

struct FaceGroupSummary {
  int64_t id = 0;
  std::optional<std::string> name;
  int64_t face_count = 0;
  int64_t photo_count = 0;  // distinct photos
  std::vector<FaceSample> samples;  // up to FACE_SAMPLES, best first
};

struct FaceVectorRow {
  int64_t face_id = 0;
  std::vector<float> vector;
};

// One face's embedding as stored: its int8 codes and their one scale.
struct FaceCodeRow {
  int64_t face_id = 0;
  std::vector<int8_t> codes;
  float scale = 0;
};

struct FaceGroupRow {
  int64_t group_id = 0;
  std::optional<std::string> name;
  int64_t face_count = 0;
};

// Names the group with the trimmed text (an empty text makes it anonymous
// again). When another group already has the name (ASCII case ignored),
// changes nothing and answers that group's id.
Result<std::optional<int64_t>> name_face_group(Connection& conn, int64_t group_id, std::string_view text);
// Whether a face group of that id exists.
Result<bool> face_group_exists(Connection& conn, int64_t group_id);
// Moves the faces of `from` into `into`, except those rejected from `into`
// (they become ungrouped), and deletes `from`.
Result<void> merge_face_groups(Connection& conn, int64_t from, int64_t into);
// Takes the face out of the group and keeps it out when grouping runs again.
Result<void> reject_face(Connection& conn, int64_t face_id, int64_t group_id);
// Deletes anonymous groups without faces; answers how many.
Result<int64_t> prune_face_groups(Connection& conn);
// Groups with at least one face and one sample: named first, then more faces.
Result<std::vector<FaceGroupSummary>> list_face_groups(Connection& conn);
// Every face of the group that has a measured size, best first.
Result<std::vector<FaceSample>> faces_of_group(Connection& conn, int64_t group_id);
// (photos with at least one face, named groups).
Result<std::pair<int64_t, int64_t>> face_counts(Connection& conn);
// Deletes every face, group and rejection, overwriting the deleted content in
// the file, and sends every photo back to the face pass; answers how many
// photos had faces. The connection's secure_delete is restored afterwards.
Result<int64_t> forget_faces(Connection& conn);
// Drops the faces of every model but FACE_MODEL and sends their photos back to
// the face pass; answers how many photos went back.
Result<int64_t> requeue_other_models(Connection& conn);

// Reads a row of a query whose columns are (face id, codes, scale): each int8
// code times the scale, as 32-bit reals. For `collect_rows` (db/rows.h).
Result<FaceVectorRow> read_face_vector_row(const Row& row);
// Reads a row of a query whose columns are (group id, name, face count).
Result<FaceGroupRow> read_face_group_row(const Row& row);
// Reads a row of a query whose columns are (face id, codes, scale), the
// scale narrowed to 32 bits as the embedding's values use it.
Result<FaceCodeRow> read_face_code_row(const Row& row);

// The statements that regrouping runs for every face, prepared once. Every
// call runs inside the caller's transaction.
class FaceRegrouping {
 public:
  static Result<FaceRegrouping> prepare(Connection& conn);
  // The face's group now; none when it has none or the face is gone.
  Result<std::optional<int64_t>> group_of(int64_t face_id);
  // Whether the person took the face out of the group for good.
  Result<bool> rejected(int64_t face_id, int64_t group_id);
  // A new anonymous group; answers its id.
  Result<int64_t> new_group();
  Result<void> set_group(int64_t face_id, std::optional<int64_t> group_id);

 private:
  Statement group_of_, rejected_, new_group_, set_group_;
};

}  // namespace morvel::db
