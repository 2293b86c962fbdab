// A HEIC photo's thumbnail made on request through the decode helpers (a
// fake helper speaking their protocol). The decode hook is set once per
// process, and no thumbnail key is set here: the cache holds plain JPEG.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/index/decoder.h"
#include "agent/testing/fake_decoder.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/request_loop.h"
#include "agent/testing/thumbnail_photos.h"
#include "core/testing/run_tool.h"
#include "scan/decode.h"
#include "scan/testing/images.h"
#include "scan/thumbs.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

// The process's decode helpers: the fake one, installed once as the HEIC
// decoder, with a real HEIC file (the fake answers by a photo's name).
struct Helpers {
  morvel::testing::TempDir dir;
  std::shared_ptr<DecoderPool> pool = start_decoder_pool(testing::write_fake_decoder(dir.path()));
  fs::path heic = dir.path() / "real.heic";

  Helpers() {
    const fs::path png = dir.path() / "source.png";
    scan::testing::magick({"-size", "400x300", "xc:green", png.string()});
    EXPECT_TRUE(morvel::testing::run_tool({"/usr/bin/heif-enc", "-o", heic.string(), png.string()}));
  }
  // The HEIC file under the name that tells the fake what to answer.
  fs::path photo(const std::string& name) const {
    const fs::path p = dir.path() / name;
    fs::copy_file(heic, p, fs::copy_options::overwrite_existing);
    return p;
  }
  std::vector<std::string> requests() const { return testing::read_lines(dir.file("requests")); }
};

Helpers& helpers() {
  static Helpers* const made = new Helpers;  // its pool is the installed decoder's, for the whole process
  return *made;
}

TEST(ThumbnailHeicTest, AHeicPhotoIsMadeThroughTheDecodeHelpers) {
  testing::LogCapture log{"morvel_agent::thumbnailer"};
  testing::RequestLoop loop;
  testing::PhotoRows rows{loop.db};

  // The fake helper answers with 400×300.
  const fs::path heic = helpers().photo("ok-400x300");
  const auto id = rows.add(heic, testing::PhotoRows::hash(8), 4032, 3024, 1);
  const proto::Json ask = {{"id", id}, {"width", 360}};
  // The helper's start is slow on a loaded machine: paid here, before the
  // requests, whose replies are awaited for a bounded time.
  const size_t before = helpers().requests().size();
  ASSERT_TRUE(decode_with_helper(*helpers().pool, heic, 2048));

  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", 360}}));
  const std::string request = "{\"max\":2048,\"path\":\"" + heic.string() + "\"}";
  // The thumbnail's decode is held to the memory set aside for the size the
  // helper told.
  const std::string held = "{\"max\":2048,\"memory\":" + std::to_string(scan::heic_decode_bytes(400, 300)) +
                           ",\"path\":\"" + heic.string() + "\"}";
  const std::vector<std::string> lines = helpers().requests();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(before), lines.end()),
            (std::vector<std::string>{request, held}));
  const fs::path file = scan::thumbnail_path(loop.services.cache_path, testing::PhotoRows::hash(8), 360);
  auto made = scan::decode_photo(file, std::nullopt);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->image.width, 360u);
  EXPECT_EQ(made->image.height, 270u);

  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", true}, {"width", 360}}));
  EXPECT_EQ(helpers().requests().size(), before + 2) << "a hit decodes nothing";

  // Without a key, a JPEG cut short (no end marker) is damaged.
  fs::resize_file(file, fs::file_size(file) - 2);
  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", 360}}));
  EXPECT_EQ(log.with_message("a cached thumbnail was damaged, making it again").size(), 1u);
  EXPECT_EQ(helpers().requests().size(), before + 3);
}

// The helper's frame is at most 2048 pixels on its longer side; the
// thumbnail is still made at the width the request looks the cache up under
// (the asked one, or the photo's own when narrower), so the second request
// is a hit.
TEST(ThumbnailHeicTest, AShrunkFrameGivesTheWidthTheCacheIsLookedUpUnder) {
  struct Case {
    std::string answer;     // what the fake helper answers: frame size and longest side
    int64_t width, height;  // the photo's size in the index
    uint32_t asked, made, made_height;
  };
  const Case cases[] = {
      {"ok-1536x2048-4032", 3024, 4032, 2048, 2048, 2730},  // a phone's portrait photo
      {"ok-2048x1536-4032", 4032, 3024, 2048, 2048, 1536},
      {"ok-256x2048-10240", 1280, 10240, 720, 720, 5760},   // a tall panorama
      {"ok-1536x2048-4032-again", 3024, 4032, 1440, 1440, 1920},
      {"ok-400x300", 400, 300, 720, 400, 300},              // small enough to come whole
  };
  testing::RequestLoop loop;
  testing::PhotoRows rows{loop.db};
  uint8_t n = 20;
  for (const Case& c : cases) {
    const auto hash = testing::PhotoRows::hash(++n);
    const auto id = rows.add(helpers().photo(c.answer), hash, c.width, c.height, 1);
    const proto::Json ask = {{"id", id}, {"width", c.asked}};
    const size_t before = helpers().requests().size();
    EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", c.made}})) << c.answer;
    auto made = scan::decode_photo(scan::thumbnail_path(loop.services.cache_path, hash, c.made), std::nullopt);
    ASSERT_TRUE(made) << c.answer << ": " << made.error().text();
    EXPECT_EQ(made->image.width, c.made) << c.answer;
    EXPECT_EQ(made->image.height, c.made_height) << c.answer;
    EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", true}, {"width", c.made}})) << c.answer;
    EXPECT_EQ(helpers().requests().size(), before + 1) << c.answer << ": decoded once";
  }
}

}  // namespace
}  // namespace morvel::agent
