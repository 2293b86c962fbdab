// The index pass: the first analysis of every photo the walk recorded. It
// hashes the whole file, reads its capture metadata and XMP keywords,
// decodes it upright, makes and places its 360 and 720 pixel thumbnails and
// finds its dominant colours, then stores all of it, one transaction per
// batch, on the runner (scan/runner.h). After it a photo can be shown and
// filtered by date, place, colour and tag.
//
//   std::optional<ImageTower> tower = load_image_tower(models);
//   MORVEL_TRY(PassReport report, run_index_pass(conn, cache, tower ? &*tower : nullptr, control));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "scan/colour.h"
#include "scan/embed.h"
#include "scan/file_identity.h"
#include "scan/metadata.h"
#include "scan/runner.h"
#include "scan/thumbs.h"

namespace morvel::scan {

// The photos the pass has not done and has not given up on, in the order
// the index returns them, but those of the folders away listed at ?2 and
// the photos of drives away listed at ?3; with the file the walk recorded.
inline constexpr std::string_view kIndexSelection =
    "SELECT p.id, p.path, p.size_bytes, p.mtime_ns, p.hash, p.dev, p.ino, p.born_ns, p.fs_uuid FROM photo p "
    "LEFT JOIN scan_error e ON e.photo_id = p.id AND e.pass = 'index' "
    "WHERE p.indexed_at IS NULL AND e.photo_id IS NULL "
    "AND p.folder_id NOT IN (SELECT value FROM json_each(?2)) "
    "AND p.id NOT IN (SELECT value FROM json_each(?3)) LIMIT ?1";

// One photo's analysis, held until its batch is stored.
struct PhotoAnalysis {
  int64_t id = 0;
  std::string path;
  int64_t mtime_ns = 0;
  std::array<uint8_t, 32> hash{};  // BLAKE3 of the whole file
  // The picture its smallest thumbnail shows (scan/picture.h): the same
  // after an edit of the file's metadata alone.
  std::array<uint8_t, 32> picture{};
  CaptureMetadata metadata;
  std::optional<uint32_t> width;  // the metadata's, else the decoded photo's full size
  std::optional<uint32_t> height;
  std::vector<DominantColour> colours;
  std::vector<std::string> keywords;
  std::vector<uint32_t> widths;  // of the thumbnails made
  std::optional<Embedding> embedding;  // none when no image model was loaded
  // Keeps the sweep off the thumbnails until the batch's rows have
  // committed or rolled back (the analysis is dropped after either).
  ThumbnailMark mark;
};

// Analyses one photo; leaves its thumbnails in the cache. Fails with the
// first failing step: "opening {path}" (kNotTheRecordedFile when the photo
// carries the file the walk recorded and another lies there) or "reading
// {path}" (the hash), a decoding error, one of making or placing its
// thumbnails, or one of the embedding when a tower is given. Safe on many
// workers at once.
Result<PhotoAnalysis> analyse_photo(const PendingPhoto& photo, const std::filesystem::path& cache,
                                    ImageTower* tower, PassFileSystems& file_systems);

// Stores a good analysis: the photo's columns (every completion time the
// same), its colours, its keywords as tags read from the file and, when it
// has one, its embedding (model 2, signature, codes and scale) with
// embedded_at; without one an earlier embedding and embedded_at stay.
class IndexWrites {
 public:
  Result<void> write(db::Connection& conn, const PhotoAnalysis& analysis);

 private:
  bool prepared_ = false;  // the statements below, on first use
  db::Statement update_, clear_colours_, add_colour_, clear_keywords_, add_keyword_, add_embedding_, embedded_;
};

// Lets the pass try again the HEIF photos it gave up on only because no
// HEIC decoder was installed: start-up calls it once it installed one.
// Gives how many failures it forgot.
Result<int64_t> forget_missing_decoder_failures(db::Connection& conn);

// Lets the pass try again the photos it gave up on only because the
// thumbnail cache was not the account's own: start-up calls it once the
// cache is. Gives how many failures it forgot.
Result<int64_t> forget_foreign_cache_failures(db::Connection& conn);

// Runs the pass until no photo is left, stop is set, or a database error;
// with a tower every photo it stores has its embedding. The photos of the
// library folders `folders_away` wait for their folder's return.
Result<PassReport> run_index_pass(db::Connection& conn, const std::filesystem::path& cache, ImageTower* tower,
                                  const IndexControl& control, const std::vector<int64_t>& folders_away = {});

}  // namespace morvel::scan
