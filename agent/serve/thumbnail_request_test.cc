// "thumbnail" requests through the real request loop and thumbnailer, on a
// temporary index, with photos written by ImageMagick and heif-enc. The
// thumbnail key is set for this process: the cache is sealed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/index/thumbnailer.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/request_loop.h"
#include "agent/testing/thumbnail_photos.h"
#include "core/testing/run_tool.h"
#include "scan/decode.h"
#include "scan/testing/images.h"
#include "scan/testing/large_allocations.h"
#include "scan/thumbs.h"
#include "vault/key_slots.h"
#include "vault/seal.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::PhotoRows;

// Each test gets a request loop with its own index and cache, photo rows written into that index,
// and a log capture on the thumbnailer's target; source photos go in a separate temporary folder.
class ThumbnailRequestTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test. With a thumbnail key set, cached thumbnails
  // are sealed, so cached_image must open them with that same key.
  static void SetUpTestSuite() {
    vault::Key32 key{};
    key.fill(0x5A);
    vault::set_thumbnail_key(key);
  }
  // The made file opened with the key, decoded.
  scan::RgbImage cached_image(const std::vector<uint8_t>& hash, uint32_t width) {
    // Reads the cache file for the hash and width, opens it with the key, writes the plain JPEG
    // out and decodes it. A failed open is reported and returns an empty image, so the size checks
    // fail instead of the test aborting.
    auto sealed = scan::testing::read_bytes(scan::thumbnail_path(cache, hash, width));
    auto jpeg = vault::open_sealed_file(*vault::thumbnail_key(), sealed);
    EXPECT_TRUE(jpeg) << "width " << width << " is not in the cache, sealed";
    if (!jpeg) return {};
    const fs::path plain = photos.path() / "opened.jpg";
    scan::testing::write_bytes(plain, *jpeg);
    return scan::decode_photo(plain, std::nullopt).value().image;
  }

  morvel::testing::TempDir photos;
  testing::RequestLoop loop;
  fs::path cache = loop.services.cache_path;
  PhotoRows rows{loop.db};
  testing::LogCapture log{"morvel_agent::thumbnailer"};
};

TEST_F(ThumbnailRequestTest, TheWidthMadeIsTheAskedOneButNeverWiderThanThePhotoShows) {
  const fs::path jpeg = photos.path() / "wide.jpg";
  scan::testing::magick({"-size", "1200x800", "gradient:red-blue", jpeg.string()});
  const auto upright = rows.add(jpeg, PhotoRows::hash(1), 1200, 800, 1);
  const fs::path turned_jpeg = photos.path() / "turned.jpg";
  fs::copy_file(jpeg, turned_jpeg);
  // The same file with orientation 6 is shown turned, so its visible width is 800.
  const auto turned = rows.add(turned_jpeg, PhotoRows::hash(2), 1200, 800, 6);
  struct Case {
    int64_t photo;
    uint32_t asked;
    uint32_t made;
    uint32_t height;
    bool cached;
  };
  // Upright 1200x800: asked 360 gives 360x240 (800·360/1200); asked 1440 is wider than the photo,
  // so 1200x800; asked 2048 also comes to 1200, which is already cached. Turned, shown as
  // 800x1200: asked 2048 gives 800, and asked 720 gives 720x1080. That makes four thumbnails and
  // one hit, hence four "made on request" lines.
  for (const Case& c : {Case{upright, 360, 360, 240, false}, Case{upright, 1440, 1200, 800, false},
                        Case{upright, 2048, 1200, 800, true}, Case{turned, 2048, 800, 1200, false},
                        Case{turned, 720, 720, 1080, false}}) {
    SCOPED_TRACE(std::to_string(c.photo) + " at " + std::to_string(c.asked));
    EXPECT_EQ(loop.call("thumbnail", {{"id", c.photo}, {"width", c.asked}}),
              (proto::Json{{"cached", c.cached}, {"width", c.made}}));
    // The hash picks the photo's cache entry, and c.made is the width it is stored under.
    auto image = cached_image(PhotoRows::hash(c.photo == upright ? 1 : 2), c.made);
    EXPECT_EQ(image.width, c.made);
    EXPECT_EQ(image.height, c.height);
  }
  EXPECT_EQ(log.with_message("made on request").size(), 4u);
}

TEST_F(ThumbnailRequestTest, ACachedThumbnailIsAnsweredWithoutDecodingAndADamagedOneIsMadeAgain) {
  const fs::path jpeg = photos.path() / "photo.jpg";
  scan::testing::magick({"-size", "900x600", "plasma:", jpeg.string()});
  const auto id = rows.add(jpeg, PhotoRows::hash(3), 900, 600, 1);
  const proto::Json ask = {{"id", id}, {"width", 720}};
  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", 720}}));

  // Without the photo a decode would fail: a hit never decodes.
  fs::rename(jpeg, photos.path() / "away.jpg");
  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", true}, {"width", 720}}));
  // Put back so the thumbnail can be decoded again after the cached file is damaged.
  fs::rename(photos.path() / "away.jpg", jpeg);

  const fs::path file = scan::thumbnail_path(cache, PhotoRows::hash(3), 720);
  // With one byte cut from the sealed file, the next request treats it as damaged, makes it again,
  // and logs a warning with the photo and width.
  fs::resize_file(file, fs::file_size(file) - 1);
  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", 720}}));
  auto damaged = log.with_message("a cached thumbnail was damaged, making it again");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].level, LogLevel::Warn);
  EXPECT_EQ(damaged[0].field("photo"), std::to_string(id));
  EXPECT_EQ(damaged[0].field("width"), "720");
  // The remade file opens and decodes at the asked width.
  EXPECT_EQ(cached_image(PhotoRows::hash(3), 720).width, 720u);
}

TEST_F(ThumbnailRequestTest, RequestsThatCannotBeMadeAreAnsweredWithWhy) {
  const fs::path heic = photos.path() / "photo.heic";
  const fs::path png = photos.path() / "photo.png";
  scan::testing::magick({"-size", "64x48", "xc:green", png.string()});
  ASSERT_TRUE(morvel::testing::run_tool({"/usr/bin/heif-enc", "-o", heic.string(), png.string()}));
  const auto unhashed = rows.add(png, std::nullopt, 64, 48, 1);
  const auto heif = rows.add(heic, PhotoRows::hash(4), 64, 48, 1);
  const auto gone = rows.add(photos.path() / "missing.jpg", PhotoRows::hash(5), 64, 48, 1);
  // Each error is checked as a prefix because some end in text that is not fixed here, such as the
  // system's reason a file could not be opened. Width 1000 on the HEIC photo gets the width error,
  // not the HEIC one, so the width is checked before any decode.
  const std::vector<std::pair<proto::Json, std::string>> cases = {
      {{{"id", heif}, {"width", 1000}}, "1000px is not a width made on request"},
      {{{"id", unhashed}, {"width", 360}}, "photo " + std::to_string(unhashed) + " has not been hashed yet"},
      {{{"id", 999}, {"width", 360}}, "there is no photo 999"},
      {{{"id", heif}, {"width", 360}},
       "decoding " + heic.string() + ": " + heic.string() + " is HEIC, which this system cannot decode"},
      {{{"id", gone}, {"width", 360}}, "decoding " + (photos.path() / "missing.jpg").string() + ": opening "},
  };
  for (const auto& [params, error] : cases) {
    const std::string got = testing::RequestLoop::error_of(loop.call("thumbnail", params));
    EXPECT_TRUE(got.starts_with(error)) << params.dump() << " gave " << got;
  }
  // None of these requests finished a thumbnail, so nothing is logged as made.
  EXPECT_TRUE(log.with_message("made on request").empty());
}

TEST_F(ThumbnailRequestTest, MemoryThatRunsOutFailsThatRequestAlone) {
  // Noise, which PNG cannot shrink: the file's bytes are a large allocation.
  const fs::path png = photos.path() / "noise.png";
  scan::testing::magick({"-size", "800x600", "xc:", "+noise", "Random", "png24:" + png.string()});
  const auto id = rows.add(png, PhotoRows::hash(6), 800, 600, 1);
  const proto::Json ask = {{"id", id}, {"width", 360}};
  {
    scan::testing::LargeAllocations large(fs::file_size(png), true);
    // While `large` is in scope the request fails, and the error is wrapped with the photo id.
    EXPECT_EQ(testing::RequestLoop::error_of(loop.call("thumbnail", ask)),
              "making the thumbnail of photo " + std::to_string(id) + ": out of memory");
  }
  // Once that scope ends, the same request succeeds: the out-of-memory failure ended that request
  // alone.
  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", 360}}));
}

// run_thumbnailer is given the folder itself as its index path, so no index opens. Each job still
// gets an error reply with its id on the route it was sent with, and the failure is logged once,
// at Error level.
TEST(Thumbnailer, WithoutAnIndexEveryJobSaysWhyAndTheThreadGoesOn) {
  morvel::testing::TempDir dir;
  testing::LogCapture log{"morvel_agent::thumbnailer"};
  auto [jobs_tx, jobs_rx] = make_channel<ThumbnailJob>();
  auto [out_tx, out_rx] = make_channel<proto::OutgoingLine>();
  // A folder where the index file should be.
  std::thread thread(run_thumbnailer, std::move(jobs_rx), std::move(out_tx), dir.path(), dir.path() / "cache");
  for (int64_t id : {1, 2}) ASSERT_TRUE(jobs_tx.send(ThumbnailJob{id, proto::Route{4}, 7, 360}));
  for (int64_t id : {1, 2}) {
    // The twenty-second bound turns a stalled thread into a failed test rather than a hang.
    auto line = out_rx.recv_for(std::chrono::seconds(20)).item;
    ASSERT_TRUE(line) << "no answer to job " << id;
    EXPECT_EQ(line->reply_to, proto::Route{4});
    auto reply = proto::Json::parse(line->text);
    EXPECT_EQ(reply["id"], id);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("the thumbnailer has no index: ")) << line->text;
  }
  jobs_tx = {};
  thread.join();  // ends with the last sender
  auto logged = log.with_message("the thumbnailer has no index");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, LogLevel::Error);
}

}  // namespace
}  // namespace morvel::agent
