#include "agent/upkeep/pictures.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/upkeep/freeing.h"
#include "core/log.h"
#include "db/rows.h"
#include "db/settings.h"
#include "scan/picture.h"
#include "scan/thumbs.h"
#include "scan/write_step.h"

namespace morvel::agent {
namespace {

using Clock = PictureRun::Clock;

constexpr auto kLookWhilePaused = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(5);

// A photo to hash: its content (which names its thumbnails) and the width
// of the smallest one the index pass made.
struct Unhashed {
  int64_t id = 0;
  std::vector<uint8_t> hash;
  uint32_t width = 0;
};

struct Selection {
  std::vector<Unhashed> photos;
  int64_t place = 0;       // where the run has got to so far
  int64_t next_place = 0;  // where it will have got to after these photos
  bool done = false;
};

// The photos past the recorded place, up to the last photo recorded now: a
// photo recorded later is read by the index pass, which hashes its picture.
Result<Selection> select_batch(db::Connection& conn, int64_t limit) {
  limit = std::max<int64_t>(limit, 1);
  Selection s;
  MORVEL_TRY(auto recorded, db::get_setting(conn, db::kPicturesHashedThrough));
  // A place that does not read as one starts the run again: photos hashed
  // since are not looked at twice, as they have their hash.
  if (recorded) s.place = static_cast<int64_t>(db::parse_setting_u64(*recorded).value_or(0));
  MORVEL_TRY(auto last, conn.query_int64("SELECT max(id) FROM photo"));
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, hash, width, height, orientation FROM photo "
                                     "WHERE id > ?1 AND id <= ?2 AND picture_hash IS NULL AND hash IS NOT NULL "
                                     "AND indexed_at IS NOT NULL ORDER BY id LIMIT ?3"));
  stmt.bind(1, s.place).bind(2, last.value_or(0)).bind(3, limit);
  MORVEL_TRY(s.photos, db::collect_rows(stmt, [](const db::Row& r) -> Result<Unhashed> {
    Unhashed u;
    MORVEL_TRY(u.id, r.int64(0));
    MORVEL_TRY(u.hash, r.blob(1));
    MORVEL_TRY(auto width, r.opt_int64(2));
    MORVEL_TRY(auto height, r.opt_int64(3));
    MORVEL_TRY(auto orientation, r.opt_int64(4));
    u.width = scan::shown_thumbnail_width(width, height, orientation, scan::kIndexWidths[0]);
    return u;
  }));
  s.done = static_cast<int64_t>(s.photos.size()) < limit;
  s.next_place = s.done ? std::max(s.place, last.value_or(0)) : s.photos.back().id;
  return s;
}

struct Hashed {
  const Unhashed* photo = nullptr;
  scan::PictureHash picture{};
};

// Stores the hashes and the run's new place together. A photo whose content
// changed meanwhile, or that the index pass hashed meanwhile, keeps what it
// has. Gives how many photos took a hash.
Result<int64_t> store_batch(db::Connection& conn, const std::vector<Hashed>& hashed, int64_t place) {
  MORVEL_TRY(auto tx, db::Transaction::begin(conn, true));
  MORVEL_TRY(auto update, conn.prepare("UPDATE photo SET picture_hash = ?2 "
                                       "WHERE id = ?1 AND hash = ?3 AND picture_hash IS NULL"));
  int64_t stored = 0;
  for (const Hashed& h : hashed) {
    update.bind(1, h.photo->id).bind_blob(2, h.picture).bind_blob(3, h.photo->hash);
    MORVEL_TRY_VOID(scan::run_and_reset(update));
    stored += conn.changes();
  }
  MORVEL_TRY_VOID(db::set_setting(conn, db::kPicturesHashedThrough, std::to_string(place)));
  MORVEL_TRY_VOID(tx.commit());
  return stored;
}

}  // namespace

Result<PictureBatch> hash_pictures_batch(db::Connection& conn, const std::filesystem::path& cache, int64_t limit) {
  MORVEL_TRY(Selection selection, select_batch(conn, limit));
  PictureBatch batch;
  batch.done = selection.done;
  // The thumbnails are read with no lock held.
  std::vector<Hashed> hashed;
  for (const Unhashed& photo : selection.photos) {
    auto picture = scan::cached_picture_hash(cache, photo.hash, photo.width);
    if (!picture) {
      ++batch.passed_over;
      log_event(LogLevel::Debug, kUpkeepTarget, "no picture hash from the photo's thumbnail",
                {field("photo", photo.id), field_error("error", picture.error())});
      continue;
    }
    hashed.push_back({&photo, *picture});
  }
  // Nothing to store and nowhere to move to: nothing is written.
  if (hashed.empty() && selection.next_place == selection.place) return batch;
  MORVEL_TRY(batch.hashed, store_batch(conn, hashed, selection.next_place));
  return batch;
}

void begin_pictures(UpkeepJobContext& job) { job.pictures.emplace(); }

Clock::time_point next_picture_look(const PictureRun& run, const IndexControl& control, Clock::time_point now) {
  if (control.is_paused()) return now + kLookWhilePaused;
  return run.last_batch + std::min<Clock::duration>(run.last_batch_took * pace_factor(control), kLongestPause);
}

void tend_pictures(UpkeepJobContext& job, Clock::time_point now) {
  PictureRun& run = *job.pictures;
  if (job.control.is_paused() || now < next_picture_look(run, job.control, now)) return;
  const auto began = Clock::now();
  auto batch = hash_pictures_batch(job.conn, job.cache);
  if (!batch) {
    log_event(LogLevel::Warn, kUpkeepTarget, "taking picture hashes from thumbnails stopped until the next start",
              {field_error("error", name_full_disk(std::move(batch.error()), job.index_path)),
               field("hashed", run.hashed)});
    job.pictures.reset();
    return;
  }
  run.hashed += batch->hashed;
  run.passed_over += batch->passed_over;
  run.last_batch = Clock::now();
  run.last_batch_took = run.last_batch - began;
  if (!batch->done) return;
  if (run.hashed > 0 || run.passed_over > 0)
    log_event(LogLevel::Info, kUpkeepTarget, "photos read before picture hashes were kept have theirs",
              {field("hashed", run.hashed), field("passed_over", run.passed_over)});
  job.pictures.reset();
}

}  // namespace morvel::agent
