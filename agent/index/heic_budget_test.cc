// HEIC photos decoded by the real decode helper within the process's decode
// budget: the helper holds the whole picture while it decodes, so what it
// will hold is reserved from the size it tells before the decode is asked
// for, and a picture too large for any budget is refused unread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "agent/index/decoder.h"
#include "core/testing/run_tool.h"
#include "core/testing/temp_dir.h"
#include "decode/testing/heic_writer.h"
#include "scan/decode.h"
#include "scan/decode_budget.h"
#include "scan/testing/images.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A plain picture of `width` × `height`, small on disk whatever its size.
fs::path plain_heic(const fs::path& dir, uint32_t width, uint32_t height) {
  const fs::path png = dir / "plain.png", heic = dir / "plain.heic";
  scan::testing::magick({"-size", std::to_string(width) + "x" + std::to_string(height), "xc:rgb(40,120,200)",
                         png.string()});
  auto encoded = morvel::testing::run_tool({"/usr/bin/heif-enc", "-q", "30", "-o", heic.string(), png.string()});
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().text());
  fs::remove(png);
  return heic;
}

// As plain_heic for a picture too large to go through a PNG quickly: made
// in memory and encoded by libheif at its fastest.
fs::path large_plain_heic(const fs::path& dir, uint32_t width, uint32_t height) {
  const fs::path heic = dir / "large.heic";
  decode::testing::HeicOptions options;
  options.quality = 30;
  options.preset = "ultrafast";
  auto written = decode::testing::write_heic(heic.string(), decode::testing::solid_picture(width, height, {40, 120, 200}),
                                             options);
  EXPECT_TRUE(written) << (written ? "" : written.error().text());
  return heic;
}

// The same file, claiming `width` × `height` in its image size boxes.
fs::path claiming(const fs::path& heic, uint32_t width, uint32_t height) {
  std::ifstream in(heic, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  for (size_t at = bytes.find("ispe"); at != std::string::npos; at = bytes.find("ispe", at + 4)) {
    for (int i = 0; i < 4; ++i) {
      bytes[at + 8 + i] = static_cast<char>(width >> (24 - 8 * i));
      bytes[at + 12 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
  }
  const fs::path out = heic.parent_path() / ("claims-" + std::to_string(width) + "x" + std::to_string(height) + ".heic");
  std::ofstream(out, std::ios::binary) << bytes;
  return out;
}

class HeicBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = start_decoder_pool(MORVEL_DECODE_BINARY); }
  void TearDown() override { scan::decode_budget().set_capacity(capacity_); }

  static inline std::shared_ptr<DecoderPool> pool_;
  morvel::testing::TempDir dir;
  const uint64_t capacity_ = scan::decode_budget().capacity();
};

TEST_F(HeicBudget, TheHelpersWholePictureIsReservedBeforeItDecodes) {
  const fs::path heic = plain_heic(dir.path(), 6000, 4000);
  const uint64_t helper_holds = scan::heic_decode_bytes(6000, 4000);
  scan::decode_budget().set_capacity(helper_holds);
  // Half the budget is taken: the frame alone would fit beside it, the
  // helper's whole picture does not.
  auto taken = scan::decode_budget().reserve(helper_holds / 2);
  auto decoding = std::async(std::launch::async, [&] { return scan::decode_photo(heic, std::nullopt); });
  for (auto until = std::chrono::steady_clock::now() + 30s;
       scan::decode_budget().waiting() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(scan::decode_budget().waiting(), 1u) << "the decode went ahead within half the budget";
  EXPECT_EQ(decoding.wait_for(200ms), std::future_status::timeout);

  taken = {};
  auto decoded = decoding.get();
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->full_width, 6000u);
  EXPECT_NEAR(decoded->full_height, 4000u, 1) << "from the frame and the longest side";
  EXPECT_EQ(decoded->image.width, 2048u);
  EXPECT_EQ(decoded->image.height, 1365u);
  EXPECT_EQ(scan::decode_budget().in_use(), decoded->lease.bytes()) << "only the frame stays reserved";
  EXPECT_EQ(decoded->lease.bytes(), decoded->image.rgb.size());
}

// A 16000×16000 picture would take the helper several gigabytes whatever
// frame it answers: refused as a JPEG or PNG of that size is, before the
// decode is asked for; past the pixel limit the helper refuses to tell.
TEST_F(HeicBudget, APictureTooLargeForAnyBudgetIsRefusedUndecoded) {
  const fs::path small = plain_heic(dir.path(), 64, 48);
  struct Row {
    uint32_t width, height;
    std::string error;
  };
  for (const Row& row : {Row{16000, 16000, "decoding it would take more than the limit of 2 GiB"},
                         Row{30000, 20000, "ImageIO decoded it to 30000x20000"}}) {
    const fs::path heic = claiming(small, row.width, row.height);
    auto decoded = scan::decode_photo(heic, std::nullopt);
    ASSERT_FALSE(decoded) << row.width;
    EXPECT_EQ(decoded.error().text(), "decoding " + heic.string() + ": " + row.error);
    EXPECT_EQ(scan::decode_budget().in_use(), 0u);
  }
  // The helper that told the sizes decodes the next photo.
  EXPECT_TRUE(scan::decode_photo(small, std::nullopt));
}

// A file may claim a small picture while its coded picture is far larger:
// the helper would decode the whole coded picture, hundreds of megabytes,
// against the few reserved for what the file claims. It keeps within what
// was reserved, so the decode fails instead, and the next photo decodes.
TEST_F(HeicBudget, APictureLargerThanItClaimsIsNotDecodedPastItsReservation) {
  const fs::path liar = claiming(large_plain_heic(dir.path(), 8000, 6000), 64, 48);
  auto decoded = scan::decode_photo(liar, std::nullopt);
  ASSERT_FALSE(decoded) << "decoded to " << decoded->image.width << "x" << decoded->image.height;
  EXPECT_EQ(decoded.error().text(), "decoding " + liar.string() + ": ImageIO could not decode it");
  EXPECT_EQ(scan::decode_budget().in_use(), 0u);
  EXPECT_TRUE(scan::decode_photo(plain_heic(dir.path(), 640, 480), std::nullopt));
}

}  // namespace
}  // namespace morvel::agent
