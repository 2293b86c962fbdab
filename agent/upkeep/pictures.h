// Picture hashes for the photos read before the index pass kept one, so an
// edit of such a photo followed by a move still finds it: each is taken from
// the photo's smallest thumbnail in the cache (scan/picture.h), the photo
// file itself never read again, in small batches on the upkeep worker
// between its jobs, each batch's writes one short transaction. Where the run
// has got to (the last photo looked at) is kept in the setting
// "pictures.hashed_through", so a run cut short resumes there, no photo is
// looked at twice, and one whose thumbnail is missing or unreadable is
// passed over for good. A run ends once it finds nothing left; the next
// start looks only at the photos recorded since.
//
//   begin_pictures(job);                                 // at the worker's start
//   if (job.pictures) tend_pictures(job, Clock::now());  // when its look is due
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "agent/upkeep/job.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::agent {

inline constexpr int64_t kPicturesPerBatch = 200;

// What one batch did.
struct PictureBatch {
  int64_t hashed = 0;       // photos that got their picture hash
  int64_t passed_over = 0;  // photos whose thumbnail gave none
  bool done = false;        // no photo is left past the recorded place
};

// One batch: the next `limit` photos past the recorded place that were read
// (their content hashed) and have no picture hash, each hashed from its
// smallest thumbnail; then, in one transaction, the hashes stored (only
// where the photo still has that content and no picture hash) and the
// place moved past them. Fails with the index's error; the place then
// stays where it was.
Result<PictureBatch> hash_pictures_batch(db::Connection& conn, const std::filesystem::path& cache,
                                         int64_t limit = kPicturesPerBatch);

// Starts a run at the worker's start: sets job.pictures.
void begin_pictures(UpkeepJobContext& job);

// When the worker must look at the run again: a second from `now` while
// indexing is paused, else when the next batch is due (after a pause of the
// last batch's length times the pace's factor, never above 5 s).
PictureRun::Clock::time_point next_picture_look(const PictureRun& run, const IndexControl& control,
                                                PictureRun::Clock::time_point now);

// Takes the next batch when not paused and due. The run ends (job.pictures
// cleared) once a batch finds nothing left, logged when it hashed or passed
// over any photo, or when a batch fails (logged, until the next start).
void tend_pictures(UpkeepJobContext& job, PictureRun::Clock::time_point now);

}  // namespace morvel::agent
