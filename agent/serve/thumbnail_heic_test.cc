// A HEIC photo's thumbnail made on request through the decode helpers (a
// fake helper speaking their protocol). The decode hook is set once per
// process, and no thumbnail key is set here: the cache holds plain JPEG.
#include <gtest/gtest.h>

#include <filesystem>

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

TEST(ThumbnailHeicTest, AHeicPhotoIsMadeThroughTheDecodeHelpers) {
  morvel::testing::TempDir dir;
  auto pool = start_decoder_pool(testing::write_fake_decoder(dir.path()));
  testing::LogCapture log{"morvel_agent::thumbnailer"};
  testing::RequestLoop loop;
  testing::PhotoRows rows{loop.db};

  // A real HEIC file; the fake helper answers by its name with 400×300.
  const fs::path png = dir.path() / "source.png";
  const fs::path heic = dir.path() / "ok-400x300";
  scan::testing::magick({"-size", "400x300", "xc:green", png.string()});
  ASSERT_TRUE(morvel::testing::run_tool({"/usr/bin/heif-enc", "-o", heic.string(), png.string()}));
  const auto id = rows.add(heic, testing::PhotoRows::hash(8), 4032, 3024, 1);
  const proto::Json ask = {{"id", id}, {"width", 360}};
  // The helper's start is slow on a loaded machine: paid here, before the
  // requests, whose replies are awaited for a bounded time.
  ASSERT_TRUE(decode_with_helper(*pool, heic, 2048));

  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", 360}}));
  const std::string request = "{\"max\":2048,\"path\":\"" + heic.string() + "\"}";
  EXPECT_EQ(testing::read_lines(dir.file("requests")), (std::vector<std::string>{request, request}));
  const fs::path file = scan::thumbnail_path(loop.services.cache_path, testing::PhotoRows::hash(8), 360);
  auto made = scan::decode_photo(file, std::nullopt);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->width, 360u);
  EXPECT_EQ(made->height, 270u);

  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", true}, {"width", 360}}));
  EXPECT_EQ(testing::read_lines(dir.file("requests")).size(), 2u) << "a hit decodes nothing";

  // Without a key, a JPEG cut short (no end marker) is damaged.
  fs::resize_file(file, fs::file_size(file) - 2);
  EXPECT_EQ(loop.call("thumbnail", ask), (proto::Json{{"cached", false}, {"width", 360}}));
  EXPECT_EQ(log.with_message("a cached thumbnail was damaged, making it again").size(), 1u);
  EXPECT_EQ(testing::read_lines(dir.file("requests")).size(), 3u);
}

}  // namespace
}  // namespace morvel::agent
