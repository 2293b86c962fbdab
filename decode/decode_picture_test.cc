// The built morvel-decode on real pictures: the frame is scaled, upright,
// black where the photo is transparent, 8 bits a channel and in sRGB.
#include <lcms2.h>

#include <cstdlib>

#include "decode/heif_ptr.h"
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "decode/testing/program_fixture.h"

namespace morvel::decode {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// 4032 × 3024 scaled to a longest side of 2048 keeps its proportions: 3024 × 2048 / 4032 = 1536.
// "longest" still reports the stored 4032.
TEST(DecodePictureTest, APhotoIsScaledToMaxAndKeepsItsStoredSize) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(TestFiles::get().photo(), 2048));
  ASSERT_EQ(a.line, "{\"height\":1536,\"longest\":4032,\"ok\":true,\"width\":2048}");
  ASSERT_EQ(a.frame.size(), 2048u * 1536 * 3);
  // The gradient runs from red at the top to blue at the bottom.
  EXPECT_EQ(strongest(a.pixel(1000, 2)), 0);
  // strongest gives the index of the largest channel (0 red, 1 green, 2 blue), sampled two rows in
  // from the top and the bottom.
  EXPECT_EQ(strongest(a.pixel(1000, 1533)), 2);
}

TEST(DecodePictureTest, ASidewaysPhotoIsTurnedUpright) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(TestFiles::get().sideways(), 4096));
  // Stored 64 × 32 and turned a quarter clockwise.
  ASSERT_EQ(a.line, "{\"height\":64,\"longest\":64,\"ok\":true,\"width\":32}");
  EXPECT_EQ(strongest(a.pixel(16, 3)), 0) << "the first stored column (red) is the top";
  EXPECT_EQ(strongest(a.pixel(29, 40)), 1) << "the first stored row (green) is the right side";
  // Near the left edge, the last stored row (blue) lies once turned.
  EXPECT_EQ(strongest(a.pixel(5, 40)), 2);
}

TEST(DecodePictureTest, TransparentPartsComeOutBlack) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(TestFiles::get().clear(), 4096));
  ASSERT_TRUE(a.ok()) << a.line;
  // Every byte of the 16 × 16 frame is zero.
  EXPECT_EQ(a.frame, std::string(16 * 16 * 3, '\0'));
}

TEST(DecodePictureTest, TenBitsAChannelComeOutAsEight) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(TestFiles::get().ten_bit(), 4096));
  ASSERT_EQ(a.frame.size(), 16u * 16 * 3) << a.line;
  // Three points on the diagonal; a tolerance of 2 allows for rounding from 10 bits to 8.
  for (uint32_t i : {0u, 7u, 15u}) {
    const auto px = a.pixel(i, i);
    EXPECT_NEAR(px[0], 200, 2);
    EXPECT_NEAR(px[1], 100, 2);
    EXPECT_NEAR(px[2], 50, 2);
  }
}

// libheif's own decoding of the file, as RGB with no colour management.
std::vector<uint8_t> plain_decode(const std::string& path) {
  // Any libheif failure returns an empty vector, which then fails the caller's size check.
  HeifPtr<heif_context> ctx(heif_context_alloc());
  heif_image_handle* raw_handle = nullptr;
  heif_image* raw_image = nullptr;
  if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok ||
      heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok)
    return {};
  HeifPtr<heif_image_handle> handle(raw_handle);
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
      heif_error_Ok)
    return {};
  HeifPtr<heif_image> image(raw_image);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  std::vector<uint8_t> rgb;
  // Rows are copied one by one because the plane's stride can be wider than w × 3 bytes.
  for (int y = 0; y < h; ++y) rgb.insert(rgb.end(), plane + y * stride, plane + y * stride + w * 3);
  return rgb;
}

TEST(DecodePictureTest, ColourIsBroughtToSrgbFromTheFilesProfile) {
  struct Case {
    const char* what;
    std::string path;
  };
  const std::vector<Case> cases = {{"ICC profile", TestFiles::get().icc()}, {"nclx primaries", TestFiles::get().nclx()}};
  cmsHPROFILE p3 = p3_profile();
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // The expected frame is libheif's plain decode converted from p3_profile to sRGB, so both test
  // files must hold 32 × 16 pixels in that space.
  cmsHTRANSFORM to_srgb = cmsCreateTransform(p3, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  HelperProcess helper = start_helper();
  for (const auto& c : cases) {
    const std::vector<uint8_t> source = plain_decode(c.path);
    ASSERT_EQ(source.size(), 32u * 16 * 3) << c.what;
    std::vector<uint8_t> expected(source.size());
    cmsDoTransform(to_srgb, source.data(), expected.data(), 32 * 16);

    Answer a = ask(helper, request_line(c.path, 4096));
    ASSERT_EQ(a.frame.size(), expected.size()) << c.what << ": " << a.line;
    int moved = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(int(uint8_t(a.frame[i])), int(expected[i]), 2) << c.what << ", byte " << i;
      moved = std::max(moved, std::abs(int(expected[i]) - int(source[i])));
    }
    // A conversion that barely changes anything would also match; this shows the helper really
    // converted.
    EXPECT_GT(moved, 10) << c.what << ": the profile should move some colours well away";
  }
  cmsDeleteTransform(to_srgb);
  cmsCloseProfile(srgb);
  cmsCloseProfile(p3);
}

}  // namespace
}  // namespace morvel::decode
