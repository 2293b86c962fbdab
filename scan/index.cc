/*
 * Runs the index pass on the shared runner. run_index_pass gives PassWork an analyse step that
 * calls analyse_photo for each pending photo and a write step that stores the result through
 * IndexWrites, with one PassFileSystems cache cleared before each batch. analyse_photo reads the
 * file once, under a decode-budget lease, and hashes it. It reads metadata and keywords, decodes
 * the photo and then releases the bytes. After that it makes thumbnails, colours, a picture hash
 * and, when a tower is given, an embedding. The two forget_ functions delete chosen scan_error
 * rows, so the selection offers those photos again.
 */
#include "scan/index.h"

#include <blake3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/utf8.h"
#include "db/lib.h"
#include "db/tags.h"
#include "scan/decode.h"
#include "scan/decode_budget.h"
#include "scan/image_formats.h"
#include "scan/log_targets.h"
#include "scan/photo_file.h"
#include "scan/picture.h"
#include "scan/thumbs.h"
#include "scan/walk.h"
#include "scan/write_step.h"
#include "scan/xmp.h"

namespace morvel::scan {
namespace {

// Block size for hashing a file too large to hold; only one block of this size is live while such
// a file is hashed.
constexpr size_t kHashBlock = 65'536;

// The file read once: its bytes (shared by the hash, the metadata, the XMP
// packet and the decoder), counted in the decode budget from before they
// were allocated until the lease goes, and its BLAKE3 hash. A file larger
// than any decoder may take is hashed in blocks without being held.
struct ReadFile {
  // Empty when the file is not held.
  std::vector<uint8_t> bytes;
  // Counts the held bytes in the decode budget; assigning an empty lease gives the reservation
  // back.
  DecodeBudget::Lease lease;
  std::array<uint8_t, 32> hash{};
  // False when the file is larger than kMaxDecoderAllocation; `bytes` then stays empty, and only
  // the hash is made.
  bool held = true;
};

// Whether the opened file is the one the walk recorded for the photo: a
// card swapped for another may hold a file of the same name.
Result<void> check_recorded_file(int fd, const PendingPhoto& photo, PassFileSystems& file_systems) {
  // A photo with no recorded file is read without this check.
  if (!photo.recorded) return {};
  MORVEL_TRY(FileFacts opened, stat_opened_photo_file(fd, photo.path));
  return expect_recorded_file(opened, *photo.recorded, file_systems);
}

// Opens the file, checks that it is the recorded one, then hashes it. A file up to the limit is
// read whole into `bytes`; a larger one is streamed through a single block buffer. Every failure
// names the path, prefixed with the step.
Result<ReadFile> read_and_hash(const PendingPhoto& photo, PassFileSystems& file_systems) {
  const std::string& path = photo.path;
  MORVEL_TRY(OpenedPhoto opened, open_photo_file(path), "opening " + path);
  const int fd = opened.fd.get();
  MORVEL_TRY_VOID(check_recorded_file(fd, photo, file_systems), "opening " + path);
  ReadFile file;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // At exactly 2 GiB the file is still held; a 3 GiB file is streamed instead, and analyse_photo
  // then refuses it.
  file.held = opened.size <= kMaxDecoderAllocation;
  if (!file.held) {
    std::vector<uint8_t> block(kHashBlock);
    for (;;) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      // A read interrupted by a signal is retried, not reported as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_with(Error(std::strerror(errno)), "reading " + path);
      if (n == 0) break;
      blake3_hasher_update(&hasher, block.data(), static_cast<size_t>(n));
    }
  } else {
    // Never more than was reserved: a file that grew since it was opened is
    // being written, and is read again once the walk sees the change.
    file.lease = decode_budget().reserve(opened.size);
    file.bytes.resize(static_cast<size_t>(opened.size));
    MORVEL_TRY(size_t got, read_whole_photo(fd, file.bytes), "reading " + path);
    // Shrinks to what was actually read, for example when the file was cut short after it was
    // opened.
    file.bytes.resize(got);
    blake3_hasher_update(&hasher, file.bytes.data(), file.bytes.size());
  }
  blake3_hasher_finalize(&hasher, file.hash.data(), file.hash.size());
  return file;
}

// The photo's size for the index: the metadata's when it gives both;
// otherwise the decoded photo's full size (for an image the HEIC decoder
// shrank, the size it reports).
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> dimensions(const CaptureMetadata& m,
                                                                       const DecodedPhoto& photo) {
  // Both values must be present for the metadata to win; with only a width the decoded size is
  // used for both.
  if (m.width && m.height) return {m.width, m.height};
  return {photo.full_width, photo.full_height};
}

// Formats the widths for the log: {360, 720} gives "[360,720]", and no widths give "[]".
std::string widths_text(const std::vector<uint32_t>& widths) {
  std::string out = "[";
  for (size_t i = 0; i < widths.size(); ++i) out += (i ? "," : "") + std::to_string(widths[i]);
  return out + "]";
}

}  // namespace

// The hash, metadata and keywords are read before the size check. A file that is too large
// therefore fails after it has been hashed, under "reading dimensions of". Any failure drops the
// whole analysis, so nothing of the photo is stored.
Result<PhotoAnalysis> analyse_photo(const PendingPhoto& photo, const std::filesystem::path& cache,
                                    ImageTower* tower, PassFileSystems& file_systems) {
  PhotoAnalysis a;
  a.id = photo.id;
  a.path = photo.path;
  a.mtime_ns = photo.mtime_ns;
  const std::filesystem::path path = photo.path;

  MORVEL_TRY(ReadFile file, read_and_hash(photo, file_systems));
  a.hash = file.hash;
  a.metadata = read_capture_metadata(path, file.bytes, photo.mtime_ns);
  a.keywords = photo_xmp_keywords(path, file.bytes);
  if (!file.held)
    return fail_with(Error("the file is larger than 2 GiB"), "reading dimensions of " + utf8_lossy(photo.path));
  auto decoded = decode_photo_for_index(path, file.bytes, file.lease, a.metadata.orientation);
  // The file's bytes and their lease go before the thumbnail and embedding steps; from then on
  // only the decoded image is held.
  file.bytes = {};  // not needed past the decode
  file.lease = {};
  // The decode error is passed on as it is, without a further prefix.
  if (!decoded) return fail(std::move(decoded.error()));
  std::tie(a.width, a.height) = dimensions(a.metadata, *decoded);

  MORVEL_TRY(auto thumbnails, make_thumbnails(decoded->image, kIndexWidths,
                                              PhotoSize{decoded->full_width, decoded->full_height}));
  // The mark is taken before the thumbnails are placed, so a sweep cannot remove them while this
  // analysis waits for its batch to commit.
  a.mark = ThumbnailMark(a.hash);
  MORVEL_TRY_VOID(place_thumbnails(cache, a.hash, thumbnails));
  for (const Thumbnail& t : thumbnails) a.widths.push_back(t.width);
  // The colours come from the smallest thumbnail: a few thousand samples
  // need no more.
  a.colours = thumbnails.empty() ? dominant_colours(decoded->image.rgb) : dominant_colours(thumbnails.front().rgb);
  if (thumbnails.empty()) {
    a.picture = picture_hash(decoded->image.width, decoded->image.height, decoded->image.rgb);
  } else {
    // The picture hash is taken from the smallest thumbnail's JPEG, so it follows the picture
    // rather than the file's bytes.
    MORVEL_TRY(a.picture, thumbnail_picture_hash(thumbnails.front().jpeg),
               "hashing the picture of " + utf8_lossy(photo.path));
  }
  // With no tower, `embedding` stays empty and write leaves any earlier embedding in place.
  if (tower) {
    MORVEL_TRY(Embedding embedding, embed_image(*tower, decoded->image));
    a.embedding = std::move(embedding);
  }
  return a;
}

// Prepares its statements on the first call and reuses them for the connection passed then. Every
// write resets each statement after running it, so later writes can bind it again.
Result<void> IndexWrites::write(db::Connection& conn, const PhotoAnalysis& a) {
  if (!prepared_) {
    MORVEL_TRY(update_, conn.prepare(
                            "UPDATE photo SET hash = ?2, hashed_at = ?3, "
                            "captured_at = ?4, captured_offset_min = ?5, captured_source = ?6, "
                            "width = ?7, height = ?8, orientation = ?9, "
                            "camera_make = ?10, camera_model = ?11, gps_lat = ?12, gps_lon = ?13, "
                            "metadata_at = ?3, thumbed_at = ?3, coloured_at = ?3, indexed_at = ?3, "
                            "picture_hash = ?14 WHERE id = ?1"));
    MORVEL_TRY(clear_colours_, conn.prepare("DELETE FROM photo_colour WHERE photo_id = ?1"));
    MORVEL_TRY(add_colour_, conn.prepare("INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5)"));
    MORVEL_TRY(clear_keywords_, conn.prepare("DELETE FROM photo_tag WHERE photo_id = ?1 AND source = ?2"));
    MORVEL_TRY(add_keyword_, conn.prepare("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (?1, ?2, ?3) "
                                          "ON CONFLICT (photo_id, tag_id) DO NOTHING"));
    MORVEL_TRY(add_embedding_, conn.prepare("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale) "
                                            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (photo_id) DO UPDATE "
                                            "SET model = ?2, bits = ?3, codes = ?4, scale = ?5"));
    MORVEL_TRY(embedded_, conn.prepare("UPDATE photo SET embedded_at = ?2 WHERE id = ?1"));
    prepared_ = true;
  }
  // One timestamp fills ?3 in every completion column, so hashed_at, metadata_at, thumbed_at,
  // coloured_at and indexed_at are all equal, and equal to embedded_at.
  const int64_t t = db::unix_now();
  log_event(LogLevel::Debug, log_target::kIndex, "indexed",
            {field("photo", a.id), field_display("widths", widths_text(a.widths))});

  const CaptureMetadata& m = a.metadata;
  // Turns an empty optional into SQL NULL and any value into a 64-bit integer.
  auto opt_int = [](auto v) { return v ? db::SqlValue(static_cast<int64_t>(*v)) : db::SqlValue(); };
  update_.bind(1, a.id).bind_blob(2, a.hash).bind(3, t).bind(4, m.captured_at).bind(5, opt_int(m.captured_offset_min));
  update_.bind(6, capture_source_name(m.captured_source)).bind(7, opt_int(a.width)).bind(8, opt_int(a.height));
  update_.bind(9, opt_int(m.orientation)).bind(10, m.camera_make).bind(11, m.camera_model);
  update_.bind(12, m.gps_lat).bind(13, m.gps_lon).bind_blob(14, a.picture);
  MORVEL_TRY_VOID(run_and_reset(update_));

  clear_colours_.bind(1, a.id);
  // Old colours are deleted before the new ones go in, so a photo indexed again never holds both
  // sets; rank follows the order of `colours`.
  MORVEL_TRY_VOID(run_and_reset(clear_colours_));
  for (size_t rank = 0; rank < a.colours.size(); ++rank) {
    const DominantColour& c = a.colours[rank];
    // Stored as 0xRRGGBB, the form a swatch is drawn from.
    const int64_t rgb = int64_t{red_of(c.rgb)} << 16 | int64_t{green_of(c.rgb)} << 8 | blue_of(c.rgb);
    add_colour_.bind(1, a.id).bind(2, static_cast<int64_t>(rank)).bind(3, rgb);
    add_colour_.bind(4, static_cast<double>(c.coverage)).bind(5, static_cast<int64_t>(c.bucket));
    MORVEL_TRY_VOID(run_and_reset(add_colour_));
  }

  // Only tags whose source is the file are cleared, so tags the user added survive a re-index.
  constexpr int64_t kFromFile = static_cast<int64_t>(db::TagSource::Xmp);
  clear_keywords_.bind(1, a.id).bind(2, kFromFile);
  MORVEL_TRY_VOID(run_and_reset(clear_keywords_));
  for (const std::string& keyword : a.keywords) {
    MORVEL_TRY(auto tag, db::tag_id_for(conn, keyword));
    // A keyword that gets no tag id is skipped rather than failing the photo.
    if (!tag) continue;
    // ON CONFLICT DO NOTHING keeps an existing row for the same tag, so a user's tag that matches
    // a keyword keeps the user as its source.
    add_keyword_.bind(1, a.id).bind(2, *tag).bind(3, kFromFile);
    MORVEL_TRY_VOID(run_and_reset(add_keyword_));
  }

  // Without an embedding, neither photo_embedding nor embedded_at is touched.
  if (a.embedding) {
    const Quantised q = quantise(*a.embedding);
    add_embedding_.bind(1, a.id).bind(2, kImageEmbeddingModel).bind_blob(3, signature_bits(*a.embedding));
    add_embedding_.bind_blob(4, std::span(reinterpret_cast<const uint8_t*>(q.codes.data()), q.codes.size()));
    add_embedding_.bind(5, static_cast<double>(q.scale));
    MORVEL_TRY_VOID(run_and_reset(add_embedding_));
    embedded_.bind(1, a.id).bind(2, t);
    MORVEL_TRY_VOID(run_and_reset(embedded_));
  }
  return {};
}

namespace {

// Forgets the index pass's failures whose message `matches` (an SQL test of
// `message` against ?1) `text`; gives how many.
Result<int64_t> forget_index_failures(db::Connection& conn, std::string_view matches, std::string_view text) {
  // `matches` is pasted into the SQL as text; only `text` is bound. changes() counts the rows that
  // this DELETE removed.
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM scan_error WHERE pass = 'index' AND " + std::string(matches)));
  stmt.bind(1, text);
  MORVEL_TRY_VOID(stmt.run());
  return conn.changes();
}

}  // namespace

Result<int64_t> forget_missing_decoder_failures(db::Connection& conn) {
  // Matches messages that end with kNoHeicDecoder.
  return forget_index_failures(conn, "substr(message, -length(?1)) = ?1", kNoHeicDecoder);
}

Result<int64_t> forget_foreign_cache_failures(db::Connection& conn) {
  // Matches messages that begin with kCacheNotOwn.
  return forget_index_failures(conn, "substr(message, 1, length(?1)) = ?1", kCacheNotOwn);
}

// `writes` and `file_systems` live on this frame, and the lambdas capture them by reference, so
// they must not outlive run_pass.
Result<PassReport> run_index_pass(db::Connection& conn, const std::filesystem::path& cache, ImageTower* tower,
                                  const IndexControl& control, const std::vector<int64_t>& folders_away) {
  IndexWrites writes;
  PassFileSystems file_systems;  // looked up once per device and batch
  PassWork<PhotoAnalysis> work;
  work.pass = Pass::Index;
  work.selection = kIndexSelection;
  work.leave_vanished_to_walk = true;
  work.folders_away = folders_away;
  // Clears the cached file-system lookups, so each batch looks up its devices again.
  work.before_batch = [&file_systems] { file_systems.forget(); };
  work.analyse = [&cache, tower, &file_systems](const PendingPhoto& photo) {
    return analyse_photo(photo, cache, tower, file_systems);
  };
  work.write = [&writes](db::Connection& c, const PendingPhoto&, const PhotoAnalysis& a) { return writes.write(c, a); };
  return run_pass(conn, control, work);
}

}  // namespace morvel::scan
