/*
 * Serves thumbnail requests on one thread with a read-only index connection. Each job is checked
 * against the widths made on request, then its photo row is read. A cached file that still checks
 * out is reused; otherwise the photo is decoded, scaled and placed in the cache. Any failure,
 * thrown ones included, becomes an error reply for that job alone. The loop ends when the job
 * channel has no sender or a reply cannot be delivered.
 */
#include "agent/index/thumbnailer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/log_targets.h"
#include "core/log.h"
#include "db/lib.h"
#include "db/rows.h"
#include "proto/message.h"
#include "scan/decode.h"
#include "scan/runner.h"
#include "scan/thumbs.h"
#include "vault/key_slots.h"
#include "vault/private_file.h"
#include "vault/seal.h"

namespace morvel::agent {
namespace {

struct PhotoRow {
  std::string path;
  std::optional<std::vector<uint8_t>> hash;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> orientation;
};

// What a successful reply carries: the width actually served, which can differ from the one asked,
// and whether it came from the cache.
struct Answer {
  uint32_t width = 0;
  bool cached = false;
};

Result<std::optional<PhotoRow>> read_photo(db::Connection& conn, int64_t photo) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT path, hash, width, height, orientation FROM photo WHERE id = ?1"));
  stmt.bind(1, photo);
  return db::first_row(stmt, [](const db::Row& r) -> Result<PhotoRow> {
    PhotoRow row;
    MORVEL_TRY(row.path, r.text(0));
    MORVEL_TRY(row.hash, r.opt_blob(1));
    MORVEL_TRY(row.width, r.opt_int64(2));
    MORVEL_TRY(row.height, r.opt_int64(3));
    MORVEL_TRY(row.orientation, r.opt_int64(4));
    return row;
  });
}

// A sealed file that opens with the thumbnail key; without a key, a whole
// plain JPEG (its start and end markers).
bool is_valid_thumbnail(const std::vector<uint8_t>& bytes) {
  // With a thumbnail key present, a file is valid only if it opens with that key; the JPEG marker
  // check is not used then.
  if (const vault::Key32* key = vault::thumbnail_key()) return vault::open_sealed_file(*key, bytes).has_value();
  return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF &&
         bytes.back() == 0xD9;
}

Result<Answer> serve(db::Connection& conn, const std::filesystem::path& cache, const ThumbnailJob& job) {
  // A width outside kRequestWidths fails before the index is touched.
  if (std::ranges::find(kRequestWidths, job.width) == kRequestWidths.end())
    return fail(std::to_string(job.width) + "px is not a width made on request");

  MORVEL_TRY(auto found, read_photo(conn, job.photo_id), "reading the photo");
  if (!found) return fail("there is no photo " + std::to_string(job.photo_id));
  const PhotoRow& row = *found;
  // Cache files are named by the content hash, so a photo without one cannot be looked up or
  // stored yet.
  if (!row.hash) return fail("photo " + std::to_string(job.photo_id) + " has not been hashed yet");

  // The served width comes from the photo's stored size and orientation as well as the request,
  // and this width, not the requested one, names the cache file.
  const uint32_t width = scan::shown_thumbnail_width(row.width, row.height, row.orientation, job.width);
  const std::filesystem::path file = scan::thumbnail_path(cache, *row.hash, width);
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    auto bytes = vault::read_whole_file(file.string());
    // A read error, a missing result or bytes that fail the check all fall through to making the
    // thumbnail again.
    if (bytes && *bytes && is_valid_thumbnail(**bytes)) return Answer{width, true};
    log_event(LogLevel::Warn, log_target::kThumbnailer, "a cached thumbnail was damaged, making it again",
              {field("photo", job.photo_id), field("width", width)});
    // A failed removal is ignored through ec; the file is written anew below.
    std::filesystem::remove(file, ec);
  }

  const std::optional<uint32_t> orientation =
      row.orientation ? std::optional<uint32_t>(static_cast<uint32_t>(*row.orientation)) : std::nullopt;
  // A JPEG is decoded at the smallest eighth of its size that still holds
  // the width: the same thumbnail, without most of a full decode.
  MORVEL_TRY(scan::DecodedPhoto photo, scan::decode_photo_for_width(row.path, orientation, width),
             "decoding " + row.path);
  // Only one width is asked for, so only made[0] is placed and reported.
  const std::array<uint32_t, 1> widths = {width};
  MORVEL_TRY(auto made, scan::make_thumbnails(photo.image, widths, {photo.full_width, photo.full_height}));
  if (made.empty()) return fail("no thumbnail came out of " + row.path);
  MORVEL_TRY(uint64_t written, scan::place_thumbnails(cache, *row.hash, std::span(made.data(), 1)));
  log_event(LogLevel::Debug, log_target::kThumbnailer, "made on request",
            {field("photo", job.photo_id), field("width", made[0].width), field("bytes", written)});
  return Answer{made[0].width, false};
}

// A request whose work throws (memory that ran out, decoding a huge photo)
// fails alone; the thread goes on with the next.
Result<Answer> serve_one(db::Connection& conn, const std::filesystem::path& cache, const ThumbnailJob& job) {
  try {
    return serve(conn, cache, job);
  } catch (const std::exception& thrown) {
    return fail_with(scan::exception_error(thrown), "making the thumbnail of photo " + std::to_string(job.photo_id));
  }
}

}  // namespace

void run_thumbnailer(Receiver<ThumbnailJob> jobs, proto::OutputSender out, std::filesystem::path index,
                     std::filesystem::path cache) {
  auto conn = db::open_index_read_only(index);
  if (!conn) {
    log_event(LogLevel::Error, log_target::kThumbnailer, "the thumbnailer has no index",
              {field_error("error", conn.error())});
  }
  while (auto job = jobs.recv()) {
    // A starting value only; every branch below replaces it.
    proto::Message reply = proto::Message::error(job->request_id, "");
    // Even without an index, each job still gets its one reply, carrying the open error.
    if (!conn) {
      reply = proto::Message::error(job->request_id, "the thumbnailer has no index: " + conn.error().text());
    } else if (auto answer = serve_one(*conn, cache, *job)) {
      reply = proto::Message::result(job->request_id, proto::Json{{"cached", answer->cached}, {"width", answer->width}});
    } else {
      reply = proto::Message::error(job->request_id, answer.error().text());
    }
    // The writer has gone: nobody is left to answer.
    if (!proto::send_reply(out, job->reply_to, reply)) return;
  }
}

}  // namespace morvel::agent
