/*
 * Stores the results of the faces pass and hands the pass to the generic runner. `FaceWrites`
 * replaces one photo's faces and stamps it done. `faces_pass_work` builds a `PassWork` from that
 * writer, `find_photo_faces` and a check of the face-finding setting. `run_faces_pass` adds the
 * folders to skip and runs it. The writer's statements are prepared on its first write and reused,
 * so one `FaceWrites` must live through the whole run.
 */
#include "scan/faces_pass.h"

#include <span>

#include "db/lib.h"
#include "db/settings.h"
#include "scan/models.h"
#include "scan/write_step.h"

namespace morvel::scan {

Result<void> FaceWrites::write(db::Connection& conn, int64_t photo_id, const std::vector<PhotoFace>& faces) {
  // Prepared once, on the first photo written, against that call's connection; every later photo
  // reuses the three statements.
  if (!prepared_) {
    MORVEL_TRY(clear_, conn.prepare("DELETE FROM photo_face WHERE photo_id = ?1"));
    MORVEL_TRY(insert_, conn.prepare("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, model,\n"
                                     "                                     source_width, source_height)\n"
                                     "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    MORVEL_TRY(done_, conn.prepare("UPDATE photo SET faced_at = ?2 WHERE id = ?1"));
    prepared_ = true;
  }
  // Old faces go first, so a photo passed again ends with only the new set; a photo with no faces
  // still loses its old ones and is marked done.
  clear_.bind(1, photo_id);
  MORVEL_TRY_VOID(run_and_reset(clear_));
  for (const PhotoFace& f : faces) {
    // The int8 codes are viewed as raw bytes, one per code, so 512 codes make a 512-byte blob.
    const std::span<const uint8_t> codes(reinterpret_cast<const uint8_t*>(f.codes.data()), f.codes.size());
    insert_.bind(1, photo_id).bind(2, f.x).bind(3, f.y).bind(4, f.width).bind(5, f.height);
    insert_.bind(6, static_cast<double>(f.score)).bind_blob(7, codes).bind(8, static_cast<double>(f.scale));
    // The model column is always the active model, not a value carried by the face.
    insert_.bind(9, ACTIVE_FACE_MODEL).bind(10, f.source_width).bind(11, f.source_height);
    MORVEL_TRY_VOID(run_and_reset(insert_));
  }
  // Stamped last: setting `faced_at` takes the photo out of `kFacesSelection`, and an error in an
  // earlier step returns before the photo can be marked done.
  done_.bind(1, photo_id).bind(2, db::unix_now());
  return run_and_reset(done_);
}

PassWork<std::vector<PhotoFace>> faces_pass_work(const std::filesystem::path& cache, const FaceModels& models,
                                                 FaceWrites& writes) {
  PassWork<std::vector<PhotoFace>> work;
  work.pass = Pass::Faces;
  work.selection = kFacesSelection;
  // The lambdas hold references, so `cache`, `models` and `writes` must outlive the returned work.
  work.analyse = [&cache, &models](const PendingPhoto& photo) { return find_photo_faces(models, cache, photo); };
  work.write = [&writes](db::Connection& conn, const PendingPhoto& photo, const std::vector<PhotoFace>& faces) {
    return writes.write(conn, photo.id, faces);
  };
  // Read for every photo written, so a switch-off reaches the pass at once.
  work.still_wanted = [](db::Connection& conn) { return db::faces_find_enabled(conn); };
  return work;
}

Result<PassReport> run_faces_pass(db::Connection& conn, const std::filesystem::path& cache, const FaceModels& models,
                                  const IndexControl& control, const std::vector<int64_t>& folders_away) {
  FaceWrites writes;
  PassWork<std::vector<PhotoFace>> work = faces_pass_work(cache, models, writes);
  // These folders are bound into the selection's `json_each(?2)`, so their photos are neither
  // analysed nor failed.
  work.folders_away = folders_away;
  return run_pass(conn, control, work);
}

}  // namespace morvel::scan
