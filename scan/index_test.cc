/*
 * Tests the index pass end to end on real files: it makes them with magick, records them with
 * walk_folder and reads the photo rows back. The fixture registers the library as folder 1. Its
 * helpers make JPEGs, optionally with an EXIF block, run the pass and read one photo's column as
 * text. The cases cover stored metadata, hash and thumbnails, per-photo failures, embeddings,
 * thumbnail marks against the sweep, and keyword tags. They also cover the decode budget's hold on
 * file bytes and decoded images, and HEIC photos before and after a decoder is installed.
 */
#include "scan/index.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"
#include "db/tags.h"
#include "scan/decode.h"
#include "scan/decode_budget.h"
#include "scan/testing/exif_writer.h"
#include "scan/testing/images.h"
#include "scan/testing/large_allocations.h"
#include "scan/testing/runtime_fixture.h"
#include "scan/thumbs.h"
#include "scan/walk.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class IndexPassTest : public db::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    library = dir.path() / "library";
    cache = dir.path() / "cache";
    fs::create_directories(library);
    // Folder id 1 is the one walk() passes to walk_folder.
    exec("INSERT INTO folder (id, path, added_at) VALUES (1, '" + library.string() + "', 0)");
  }

  // Makes a solid-colour image at quality 92. When EXIF fields are given, it rewrites the file
  // with them spliced in as a TIFF block.
  fs::path jpeg(const std::string& name, const std::string& size, const std::string& colour,
                std::vector<TestField> exif = {}) {
    const fs::path p = library / name;
    magick({"-size", size, "xc:" + colour, "-quality", "92", p.string()});
    if (!exif.empty()) write_bytes(p, jpeg_with_exif(read_bytes(p), tiff_block(std::move(exif))));
    return p;
  }

  void walk() {
    Report report;
    auto walked = walk_folder(conn, 1, 1, library, report);
    ASSERT_TRUE(walked) << walked.error().text();
  }

  // A failed pass records a test failure and returns an empty PassReport, so comparisons still
  // run.
  PassReport pass(ImageTower* tower = nullptr) {
    auto report = run_index_pass(conn, cache, tower, control);
    EXPECT_TRUE(report) << report.error().text();
    return report.value_or(PassReport{});
  }

  // Gives -1 when no photo has that path.
  int64_t id_of(const fs::path& p) {
    return conn.query_int64("SELECT id FROM photo WHERE path = ?1", std::vector<db::SqlValue>{p.string()})
        ->value_or(-1);
  }
  // The expression is cast to text, and a NULL result reads as "NULL", which lets cases compare
  // every column as a string.
  std::string column(const fs::path& p, const std::string& expr) {
    return conn.query_text("SELECT CAST(" + expr + " AS TEXT) FROM photo WHERE path = ?1",
                           std::vector<db::SqlValue>{p.string()})
        ->value_or("NULL");
  }

  fs::path library, cache;
  IndexControl control;
};

TEST_F(IndexPassTest, APhotoWithExifGetsItsMetadataThumbnailsAndColours) {
  const fs::path photo = jpeg("red.jpg", "800x600", "rgb(250,20,20)",
                              {ascii(kMake, "Canon"), ascii(kModel, "EOS R6"),
                               ascii(kDateTimeOriginal, "2021:07:04 18:30:00"), ascii(kOffsetTimeOriginal, "+02:00"),
                               ascii(kGpsLatitudeRef, "N"), rationals(kGpsLatitude, {{51, 1}, {30, 1}, {0, 1}}),
                               ascii(kGpsLongitudeRef, "W"), rationals(kGpsLongitude, {{0, 1}, {7, 1}, {30, 1}})});
  walk();
  agent::testing::LogCapture log("morvel_scan::index");
  EXPECT_EQ(pass(), (PassReport{1, 0}));

  // captured_at holds the EXIF wall-clock time counted as if it were UTC. The +02:00 offset is not
  // applied to it; it is stored only in captured_offset_min, as 120.
  EXPECT_EQ(column(photo, "captured_at"), "1625423400");
  EXPECT_EQ(column(photo, "captured_source"), "exif");
  EXPECT_EQ(column(photo, "captured_offset_min"), "120");
  EXPECT_EQ(column(photo, "camera_make || '/' || camera_model"), "Canon/EOS R6");
  // 51° 30′ 0″ N gives 51 + 30/60 = 51.5.
  EXPECT_EQ(column(photo, "gps_lat"), "51.5");
  // 0° 7′ 30″ W gives -(7/60 + 30/3600) = -0.125; the W reference makes it negative.
  EXPECT_EQ(column(photo, "gps_lon"), "-0.125");
  EXPECT_EQ(column(photo, "width || 'x' || height"), "800x600");
  EXPECT_EQ(column(photo, "orientation"), "NULL");
  EXPECT_EQ(column(photo, "embedded_at"), "NULL");
  // All five completion times come from the single timestamp that write takes.
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE hashed_at = indexed_at AND metadata_at = indexed_at AND "
                  "thumbed_at = indexed_at AND coloured_at = indexed_at AND indexed_at > 0"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding"), 0);

  // The hash is BLAKE3 of the whole file, and names the thumbnails.
  const auto bytes = read_bytes(photo);
  std::array<uint8_t, 32> hash{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  std::string hex;
  for (uint8_t b : hash) {
    // Uppercase digits, to match what SQLite's hex() returns.
    hex += "0123456789ABCDEF"[b >> 4];
    hex += "0123456789ABCDEF"[b & 15];
  }
  EXPECT_EQ(column(photo, "hex(hash)"), hex);
  for (uint32_t width : {360u, 720u}) EXPECT_TRUE(fs::exists(thumbnail_path(cache, hash, width))) << width;

  ASSERT_EQ(count("SELECT count(*) FROM photo_colour"), 1);
  const int64_t rgb = count("SELECT rgb FROM photo_colour");
  // The red channel, 250, sits in the top byte; green and blue at 20 keep the low 16 bits under
  // 0x3030.
  EXPECT_GT(rgb >> 16, 0xE0) << "stored as 0xRRGGBB";
  EXPECT_LT(rgb & 0xFFFF, 0x3030);
  EXPECT_EQ(count("SELECT bucket FROM photo_colour"), 3);
  // A single colour covers the whole image, so its coverage is 1.
  EXPECT_EQ(count("SELECT CAST(coverage * 100 AS INTEGER) FROM photo_colour"), 100);

  auto indexed = log.with_message("indexed");
  ASSERT_EQ(indexed.size(), 1u);
  // The log's widths field is widths_text's rendering of the thumbnails made.
  EXPECT_EQ(indexed[0].field("widths"), "[360,720]");
}

TEST_F(IndexPassTest, ANarrowPhotoGetsOneThumbnailAndFailuresAreRecordedApart) {
  const fs::path narrow = jpeg("narrow.jpg", "300x200", "rgb(20,20,240)");
  const fs::path broken = library / "broken.jpg";
  std::ofstream(broken) << "not a photo";
  const fs::path gone = jpeg("gone.jpg", "20x20", "white");
  walk();
  fs::remove(gone);

  agent::testing::LogCapture log("morvel_scan::index");
  // One photo is indexed and one fails; the file removed after the walk is counted as neither.
  EXPECT_EQ(pass(), (PassReport{1, 1}));
  ASSERT_EQ(log.with_message("indexed").size(), 1u);
  // Only one width is made for a photo 300 pixels wide.
  EXPECT_EQ(log.with_message("indexed")[0].field("widths"), "[300]");
  EXPECT_EQ(column(narrow, "width || 'x' || height"), "300x200");
  EXPECT_EQ(count("SELECT bucket FROM photo_colour"), 9);
  auto message = [&](const fs::path& p) {
    return conn.query_text("SELECT message FROM scan_error WHERE pass = 'index' AND photo_id = ?1",
                           std::vector<db::SqlValue>{id_of(p)})
        ->value_or("");
  };
  EXPECT_EQ(message(gone), "") << "a file gone from its path is left to the walk, which settles where it went";
  EXPECT_EQ(column(gone, "indexed_at"), "NULL");
  // The text is not a valid image, so the photo fails in the decode step.
  EXPECT_TRUE(message(broken).starts_with("reading dimensions of " + broken.string())) << message(broken);
  EXPECT_EQ(column(broken, "indexed_at"), "NULL");
}

// A tower of the stand-in kind, on the real runtime.
std::optional<ImageTower> stand_in_tower(const fs::path& folder, const std::string& kind) {
  // Gives nothing, after recording a test failure, when the model folder cannot be made.
  testing::models_with_runtime();
  Result<fs::path> models = testing::stand_in_models(folder, kind);
  EXPECT_TRUE(models) << models.error().text();
  return models ? load_image_tower(*models) : std::nullopt;
}

TEST_F(IndexPassTest, WithATowerEachPhotoIsStoredWithItsEmbedding) {
  const fs::path photo = jpeg("sea.jpg", "640x480", "rgb(20,90,200)");
  walk();
  std::optional<ImageTower> tower = stand_in_tower(dir.path() / "models", "tower");
  ASSERT_TRUE(tower);
  EXPECT_EQ(pass(&*tower), (PassReport{1, 0}));
  // Stored in the same write, with the same timestamp as indexed_at.
  EXPECT_EQ(column(photo, "embedded_at = indexed_at"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding WHERE model = 2 AND length(bits) = 96 AND "
                  "length(codes) = 768 AND scale > 0"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM photo_vector"), 1) << "the signature reaches the vector table";

  // Indexed again without a tower, the photo keeps its embedding; with one,
  // the row is replaced, not doubled.
  exec("UPDATE photo SET indexed_at = NULL");
  // Clearing indexed_at puts the photo back into kIndexSelection.
  EXPECT_EQ(pass(), (PassReport{1, 0}));
  // The pass without a tower skipped the embedding statements, so the earlier row and embedded_at
  // remain.
  EXPECT_EQ(column(photo, "embedded_at IS NOT NULL"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding"), 1);
  exec("UPDATE photo SET indexed_at = NULL");
  EXPECT_EQ(pass(&*tower), (PassReport{1, 0}));
  // The ON CONFLICT (photo_id) update replaces the row rather than adding a second one.
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding"), 1);
}

TEST_F(IndexPassTest, APhotoTheModelCannotEmbedFailsAlone) {
  const fs::path red = jpeg("red.jpg", "320x240", "rgb(255,0,0)");
  const fs::path green = jpeg("green.jpg", "320x240", "rgb(40,200,60)");
  walk();
  std::optional<ImageTower> tower = stand_in_tower(dir.path() / "models", "nan-on-red");
  ASSERT_TRUE(tower);
  // The embedding failure fails only that photo; the other photo in the batch is stored.
  EXPECT_EQ(pass(&*tower), (PassReport{1, 1}));
  EXPECT_EQ(conn.query_text("SELECT message FROM scan_error WHERE pass = 'index' AND photo_id = ?1",
                            std::vector<db::SqlValue>{id_of(red)})
                ->value_or(""),
            "model returned a value that is not a number");
  // The red photo's analysis fails as a whole, so neither its columns nor its embedding are
  // written.
  EXPECT_EQ(column(red, "coalesce(indexed_at, embedded_at)"), "NULL") << "nothing of it is stored";
  EXPECT_EQ(column(green, "embedded_at = indexed_at"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding"), 1);
}

TEST_F(IndexPassTest, ThumbnailsPlacedBeforeTheirRowIsStoredAreNotSwept) {
  const fs::path photo = jpeg("green.jpg", "400x300", "green");
  walk();
  std::optional<Result<PhotoAnalysis>> analysed;
  PendingPhoto pending;
  pending.id = id_of(photo);
  pending.path = photo.string();
  PassFileSystems file_systems;
  // Kept in an optional so that reset() can later drop the analysis, and with it its
  // ThumbnailMark.
  analysed.emplace(analyse_photo(pending, cache, nullptr, file_systems));
  ASSERT_TRUE(*analysed) << (*analysed).error().text();
  // As if the batch were slow: the files are older than the sweep's minute.
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(cache))
    if (e.is_regular_file()) files.push_back(e.path());
  // Two files: the 360 and 720 thumbnails of a 400-pixel-wide photo.
  ASSERT_EQ(files.size(), 2u);
  // Dated five minutes back, past the minute the sweep waits before removing files.
  for (const fs::path& f : files) fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::minutes(5));

  // The analysis and its mark are still alive, so the sweep leaves both files.
  EXPECT_EQ(sweep_thumbnails(conn, cache)->deleted, 0u) << "the batch has not committed";
  analysed.reset();  // the batch's rows rolled back: nothing uses them
  EXPECT_EQ(sweep_thumbnails(conn, cache)->deleted, 2u);
}

TEST_F(IndexPassTest, KeywordsBecomeFileTagsBesideTheUsersOwn) {
  const fs::path photo = jpeg("IMG_1.JPG", "40x30", "green");
  auto sidecar = [&](const std::string& items) {
    std::ofstream(library / "IMG_1.JPG.xmp")
        << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='r'><rdf:Description xmlns:dc='d'>"
           "<dc:subject><rdf:Bag>" + items + "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";
  };
  // "Beach" and "beach" differ only in case; the expected tags show one "Beach" row.
  sidecar("<rdf:li>Beach</rdf:li><rdf:li>Holiday</rdf:li><rdf:li>beach</rdf:li>");
  walk();
  const int64_t id = id_of(photo);
  // The user's "holiday" tag comes before the pass; the sidecar's "Holiday" then meets it on the
  // same tag id and leaves it as the user's.
  ASSERT_TRUE(db::tag_photo(conn, id, "holiday"));
  ASSERT_TRUE(db::tag_photo(conn, id, "mine"));
  pass();
  using Tags = std::vector<db::PhotoTag>;
  auto tags = [&] {
    auto t = *db::tags_of_photo(conn, id);
    std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return t;
  };
  EXPECT_EQ(tags(), (Tags{{"Beach", db::TagSource::Xmp}, {"holiday", db::TagSource::User}, {"mine", db::TagSource::User}}));

  // The sidecar changes: keywords it lost go, the user's tags stay.
  sidecar("<rdf:li>Sunset</rdf:li>");
  // Clearing indexed_at makes the pass read the changed sidecar again.
  exec("UPDATE photo SET indexed_at = NULL");
  pass();
  EXPECT_EQ(tags(), (Tags{{"Sunset", db::TagSource::Xmp}, {"holiday", db::TagSource::User}, {"mine", db::TagSource::User}}));
}

// Photo files whose bytes are a decode's to count: noise, which PNG cannot
// shrink, about 1.4 MiB.
class IndexPassMemoryTest : public IndexPassTest {
 protected:
  fs::path noise_png(const std::string& name) {
    const fs::path p = library / name;
    // Random noise does not compress, so the file is large enough for its read to count as a large
    // allocation.
    magick({"-size", "800x600", "xc:", "+noise", "Random", "png24:" + p.string()});
    return p;
  }
  void small_photos(int n) {
    for (int i = 0; i < n; ++i) jpeg("small-" + std::to_string(i) + ".jpg", "64x48", "rgb(20,90,200)");
  }
  // Waits until `n` reservations wait on the process's budget.
  static bool budget_waiting(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (decode_budget().waiting() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// The test holds the whole budget, so the pass's reservation waits. While it waits, no allocation
// the size of the file may appear; once the hold is released, the pass completes and the budget
// returns to zero.
TEST_F(IndexPassMemoryTest, APhotoFileIsReadOnlyOnceTheDecodeBudgetHasRoomForIt) {
  const fs::path big = noise_png("noise.png");
  walk();
  const size_t file_bytes = fs::file_size(big);
  LargeAllocations large(file_bytes, false);
  auto everything = decode_budget().reserve(decode_budget().capacity());
  auto running = std::async(std::launch::async, [&] { return pass(); });
  ASSERT_TRUE(budget_waiting(1));
  EXPECT_EQ(large.seen(), 0u) << "the file was read into memory before the budget had room for it";
  everything = DecodeBudget::Lease();
  EXPECT_EQ(running.get(), (PassReport{1, 0}));
  EXPECT_GE(large.seen(), 1u);
  EXPECT_EQ(decode_budget().in_use(), 0u);
}

TEST_F(IndexPassMemoryTest, AFileLargerThanTheBudgetIsIndexedBesideTheOthers) {
  struct SmallBudget {
    uint64_t was = decode_budget().capacity();
    // The destructor restores the capacity even when an assertion ends the test early.
    SmallBudget() { decode_budget().set_capacity(1 << 20); }
    ~SmallBudget() { decode_budget().set_capacity(was); }
  } small_budget;
  noise_png("noise-1.png");
  noise_png("noise-2.png");
  small_photos(12);
  walk();
  // Two noise PNGs larger than the 1 MiB capacity, plus 12 small photos, are all expected to be
  // indexed.
  EXPECT_EQ(pass(), (PassReport{14, 0}));
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NULL"), 0);
  EXPECT_EQ(decode_budget().in_use(), 0u);
}

// Tiny files whose canvases decode to many megabytes, indexed one after
// another as a worker does: every decoded image stays counted in the decode
// budget for as long as it lives, through its thumbnails and colours, so the
// budget bounds what the workers together hold.
TEST_F(IndexPassMemoryTest, LargeCanvasesStayCountedInTheBudgetWhileTheirImagesLive) {
  // An 8000x800 RGB image is 8000 × 800 × 3 = 19,200,000 bytes.
  constexpr int64_t kImageBytes = 8000 * 800 * 3;
  for (const char* name : {"canvas-1.png", "canvas-2.gif", "canvas-3.png", "canvas-4.gif"})
    magick({"-size", "8000x800", "xc:black", (library / name).string()});
  // A lossless WebP is decoded whole, 4 bytes a pixel, inside the library,
  // whatever the image's size; a gradient has too many colours to be packed.
  magick({"-size", "8000x800", "gradient:red-blue", "-define", "webp:lossless=true",
          (library / "canvas-5.webp").string()});
  walk();
  auto pending = select_pending(conn, kIndexSelection, kBatchSize);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 5u);
  // The 8 MiB threshold is above any thumbnail's or resize's buffer and below each decoded canvas,
  // so only the images are counted.
  LargeAllocations large(8 << 20, false);  // the images; never a thumbnail's or a resize's buffers
  PassFileSystems file_systems;
  for (const PendingPhoto& photo : *pending) {
    auto analysed = analyse_photo(photo, cache, nullptr, file_systems);
    ASSERT_TRUE(analysed) << analysed.error().text();
    // Each 8000-pixel-wide canvas yields both thumbnail widths.
    EXPECT_EQ(analysed->widths, (std::vector<uint32_t>{360, 720})) << photo.path;
  }
  EXPECT_GE(large.most_live(), kImageBytes) << "each canvas was decoded whole";
  // The allocator rounds each block up to whole pages: a few KiB past what
  // was asked for, and reserved.
  EXPECT_LT(large.most_beyond_budget(), 64 << 10) << "decoded images were alive beyond the budget's reservations";
  EXPECT_EQ(decode_budget().in_use(), 0u);
}

TEST_F(IndexPassMemoryTest, MemoryThatRunsOutFailsThatPhotoAlone) {
  const fs::path big = noise_png("noise.png");
  small_photos(6);
  walk();
  {
    // With `true`, the test expects the big photo's allocation to fail with out of memory while
    // the six small photos still index.
    LargeAllocations large(fs::file_size(big), true);
    EXPECT_EQ(pass(), (PassReport{6, 1}));
  }
  EXPECT_EQ(*conn.query_text("SELECT message FROM scan_error WHERE photo_id = ?1",
                             std::vector<db::SqlValue>{id_of(big)}),
            "analysing " + big.string() + ": out of memory");
  // The failed photo's lease is released along with its analysis.
  EXPECT_EQ(decode_budget().in_use(), 0u) << "the failed photo gave its reservation back";
}

TEST_F(IndexPassTest, AHeicPhotoFailsWithoutADecoderAndIsRetriedWithOneAtItsFullSize) {
  const fs::path photo = library / "IMG_2.HEIC";
  std::vector<uint8_t> heif = heif_with_exif(tiff_block({ascii(kMake, "Apple")}));
  write_bytes(photo, heif);
  std::ofstream(library / "broken.jpg") << "not a photo";
  walk();
  // Both the HEIC photo and the broken JPEG fail while no decoder is installed.
  EXPECT_EQ(pass(), (PassReport{0, 2}));
  // The suffix match removes only the HEIC failure; the broken JPEG's error stays.
  EXPECT_EQ(*forget_missing_decoder_failures(conn), 1) << "only the failure for want of a decoder";
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 1);

  // install_heic_decoder succeeds once per process, so this decoder stays installed for any later
  // case in the same process.
  ASSERT_TRUE(install_heic_decoder([](const fs::path&, uint32_t, const HeicReserve& reserve) -> Result<RgbImage> {
    if (reserve) MORVEL_TRY_VOID(reserve(4032, 3024));
    // The decoder returns a 2048x1536 rendering whose full size has a longest side of 4032.
    RgbImage image{2048, 1536, std::vector<uint8_t>(2048 * 1536 * 3, 90), 4032};
    return image;
  }));
  EXPECT_EQ(pass(), (PassReport{1, 0}));
  // The metadata holds only the camera make, so the size comes from the decoder's full size. The
  // longest side is 4032, and the 2048x1536 aspect gives 1536 × 4032 / 2048 = 3024.
  EXPECT_EQ(column(photo, "width || 'x' || height"), "4032x3024");
  EXPECT_EQ(column(photo, "camera_make"), "Apple");
}

}  // namespace
}  // namespace morvel::scan
