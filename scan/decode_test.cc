/*
 * Tests the photo decoders end to end: each test writes files, mostly made by ImageMagick through
 * magick, into its own temporary directory, decodes them through decode_photo or its width and
 * index variants, and compares sizes, error texts and pixels within a tolerance. Decoded photos
 * carry a lease on the process-wide decode_budget, which one test follows by reading in_use before
 * and after. The HEIC decoder slot is process-wide and can be filled once, so its test checks the
 * missing-hook case before installing. Scale choices are checked both as numbers and through the
 * sizes of real decodes.
 */
#include "scan/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/testing/temp_dir.h"
#include "scan/image_formats.h"
#include "scan/testing/images.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using testing::magick;
using testing::write_bytes;

// A HEIF file as far as its first bytes: an ftyp box with the brand.
std::vector<uint8_t> heif_bytes(std::string_view brand) {
  // The box size 24 counts the 4-byte size, "ftyp", a 4-character brand and the 12 bytes below.
  std::vector<uint8_t> b = {0, 0, 0, 24};
  testing::append(b, "ftyp");
  testing::append(b, brand);
  // Explicit length because the literal holds NULs: four zero version bytes, then the compatible
  // brands mif1 and heic.
  testing::append(b, std::string_view("\0\0\0\0mif1heic", 12));
  return b;
}

// The pixel at (x, y) of a decoded image.
std::array<uint8_t, 3> pixel(const RgbImage& image, uint32_t x, uint32_t y) {
  // Row-major, 3 bytes a pixel: in a 4-wide image, pixel (1, 2) starts at (2 * 4 + 1) * 3 = 27.
  const uint8_t* p = image.rgb.data() + (static_cast<size_t>(y) * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// The image alone, for the tests that look at its pixels.
Result<RgbImage> decoded_image(const fs::path& path, std::optional<uint32_t> orientation) {
  // The photo's lease is released when photo leaves scope here; only the pixels are kept.
  MORVEL_TRY(DecodedPhoto photo, decode_photo(path, orientation));
  return std::move(photo.image);
}

// Each channel must lie within tolerance of the wanted one; uint8_t values promote to int, so the
// difference can be negative before abs.
bool near(std::array<uint8_t, 3> got, std::array<uint8_t, 3> want, int tolerance = 6) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  return true;
}

class DecodeFiles : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir.path() / name; }
  morvel::testing::TempDir dir;
};

TEST_F(DecodeFiles, HeifGoesToTheHookByItsContentAndNeedsOne) {
  // HEIF content under a .jpg name: routing to the hook goes by the bytes, not the extension.
  const fs::path heic_named_jpg = file("IMG_1.jpg");
  write_bytes(heic_named_jpg, heif_bytes("heic"));
  const fs::path mif1 = file("b.heif");
  write_bytes(mif1, heif_bytes("mif1"));
  magick({"-size", "6x4", "xc:rgb(0,0,255)", file("jpeg.heic").string()});
  // The jpeg: prefix replaces the file with JPEG content under the .heic name; the hook is
  // expected never to be asked for it.
  magick({"-size", "6x4", "xc:rgb(0,0,255)", "jpeg:" + file("jpeg.heic").string()});

  // The slot is process-wide and set once, so the case without a hook comes first.
  for (const fs::path& p : {heic_named_jpg, mif1}) {
    auto none = decoded_image(p, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), p.string() + " is HEIC, which this system cannot decode");
  }

  std::vector<fs::path> asked;
  // Records each path asked, checks the side limit passed, fails for the mif1 file and otherwise
  // returns a 2x1 image whose fourth field, read back as longest, is 4032.
  ASSERT_TRUE(install_heic_decoder([&](const fs::path& path, uint32_t max_side, const HeicReserve&) -> Result<RgbImage> {
    asked.push_back(path);
    EXPECT_EQ(max_side, kHeicMaxSide);
    if (path == mif1) return fail("the helper gave up");
    return RgbImage{2, 1, {1, 2, 3, 4, 5, 6}, 4032};
  }));
  // A second install is refused; the first hook stays, as the later calls still reach it.
  EXPECT_FALSE(install_heic_decoder(
      [](const fs::path&, uint32_t, const HeicReserve&) -> Result<RgbImage> { return fail("second"); }));

  auto image = decoded_image(heic_named_jpg, 6);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 2u) << "the hook's image is returned as it is, not turned";
  EXPECT_EQ(image->longest, 4032u);
  auto failed = decoded_image(mif1, std::nullopt);
  ASSERT_FALSE(failed);
  // The hook's error comes back prefixed with the step and the path.
  EXPECT_EQ(failed.error().text(), "decoding " + mif1.string() + ": the helper gave up");

  auto jpeg = decoded_image(file("jpeg.heic"), std::nullopt);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(jpeg->width, 6u);
  // A decode by the file's own decoder leaves longest unset.
  EXPECT_FALSE(jpeg->longest);
  EXPECT_EQ(asked, (std::vector<fs::path>{heic_named_jpg, mif1}));
}

TEST_F(DecodeFiles, FailuresNameTheStepAndThePath) {
  // SOI and a lone marker byte: too short for any header.
  write_bytes(file("tiny.jpg"), {0xFF, 0xD8, 0xFF});
  // 20,000 x 20,001 is 400,020,000 pixels, 20,000 more than kMaxPhotoPixels, so the header reads
  // but the size is refused.
  write_bytes(file("claims.png"), testing::png_header_only(20'000, 20'001));
  // A side of 70,000 exceeds 65,535, so the header reading itself fails.
  write_bytes(file("wide.png"), testing::png_header_only(70'000, 10));
  write_bytes(file("notes.png"), {'h', 'e', 'l', 'l', 'o'});
  // The same five bytes as notes.png; only this name is expected to report an undetermined format.
  write_bytes(file("notes.txt"), {'h', 'e', 'l', 'l', 'o'});
  magick({"-size", "64x64", "xc:", "+noise", "Random", file("cut.png").string()});
  auto png = testing::read_bytes(file("cut.png"));
  // Halving keeps the header, so the dimensions read and the decode step is the one that fails.
  png.resize(png.size() / 2);  // into the image data
  write_bytes(file("cut.png"), png);

  // {} stands for the path; only a prefix is compared, as library text may follow the colon.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.jpg", "opening {}: No such file or directory"},
      {"tiny.jpg", "reading dimensions of {}: "},
      {"claims.png", "{} claims 20000x20001, which is not a photograph"},
      {"wide.png", "reading dimensions of {}: "},
      {"notes.png", "reading dimensions of {}: "},
      {"notes.txt", "reading dimensions of {}: the image format could not be determined"},
      {"cut.png", "decoding {}: "},
  };
  for (const auto& [name, pattern] : cases) {
    const std::string path = file(name).string();
    std::string want = pattern;
    want.replace(want.find("{}"), 2, path);
    auto r = decoded_image(file(name), std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
  }
}

TEST(DecodeHeaderTest, FourHundredMillionPixelsAndSixtyFiveThousandASidePass) {
  auto header = read_image_header(ImageFormat::Png, testing::png_header_only(20'000, 20'000));
  ASSERT_TRUE(header) << header.error().text();
  // 20,000 x 20,000 = 400,000,000 pixels is exactly the limit and passes.
  EXPECT_EQ(static_cast<uint64_t>(header->width) * header->height, kMaxPhotoPixels);
  EXPECT_TRUE(read_image_header(ImageFormat::Png, testing::png_header_only(65'535, 1)));
  // 65,536 is one past the largest side accepted.
  EXPECT_FALSE(read_image_header(ImageFormat::Png, testing::png_header_only(65'536, 1)));
}

TEST_F(DecodeFiles, OrientationsTurnTheImageUpright) {
  // A 4x3 image whose pixel i (row by row) is colour i.
  std::vector<uint8_t> rgb;
  // Red is i * 20, from 0 to 220, so the red channel names the source pixel.
  for (uint8_t i = 0; i < 12; ++i) rgb.insert(rgb.end(), {static_cast<uint8_t>(i * 20), static_cast<uint8_t>(255 - i * 20), 7});
  const fs::path png = file("grid.png");
  testing::write_rgb(png, 4, 3, rgb);

  // The upright image, row by row, as source pixel numbers.
  using Grid = std::vector<std::vector<int>>;
  const Grid stored = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}};
  // Orientations 2 to 4 mirror or turn by a half and keep 4x3; 5 to 8 swap the sides to 3x4 (6,
  // for one, puts the left column, bottom first, in the top row); 9, like none and 1, leaves the
  // stored image.
  const std::pair<std::optional<uint32_t>, Grid> cases[] = {
      {std::nullopt, stored},
      {1, stored},
      {2, {{3, 2, 1, 0}, {7, 6, 5, 4}, {11, 10, 9, 8}}},
      {3, {{11, 10, 9, 8}, {7, 6, 5, 4}, {3, 2, 1, 0}}},
      {4, {{8, 9, 10, 11}, {4, 5, 6, 7}, {0, 1, 2, 3}}},
      {5, {{0, 4, 8}, {1, 5, 9}, {2, 6, 10}, {3, 7, 11}}},
      {6, {{8, 4, 0}, {9, 5, 1}, {10, 6, 2}, {11, 7, 3}}},
      {7, {{11, 7, 3}, {10, 6, 2}, {9, 5, 1}, {8, 4, 0}}},
      {8, {{3, 7, 11}, {2, 6, 10}, {1, 5, 9}, {0, 4, 8}}},
      {9, stored},
  };
  for (const auto& [orientation, grid] : cases) {
    auto image = decoded_image(png, orientation);
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_EQ(image->height, grid.size()) << orientation.value_or(0);
    ASSERT_EQ(image->width, grid[0].size()) << orientation.value_or(0);
    // PNG is lossless, so red must equal the source number times 20 exactly.
    for (uint32_t y = 0; y < image->height; ++y)
      for (uint32_t x = 0; x < image->width; ++x)
        EXPECT_EQ(pixel(*image, x, y)[0], grid[y][x] * 20) << "orientation " << orientation.value_or(0) << " at " << x
                                                           << "," << y;
  }
}

TEST_F(DecodeFiles, SamplesBecomeEightBitRgbWithAlphaDroppedNotComposited) {
  // A picture of one colour whose first pixel is clear: the encoder writes a
  // transparency chunk (tRNS) beside colour types that have no alpha channel
  // of their own ("-trns" in the file's name).
  auto clear_corner = [](const std::string& colour, const std::vector<std::string>& defines) {
    std::vector<std::string> args = {"-size", "3x2", "xc:" + colour, "-alpha", "set", "-fill", "rgba(0,0,0,0)",
                                     "-draw", "color 0,0 point"};
    for (const std::string& d : defines) args.insert(args.end(), {"-define", d});
    return args;
  };
  struct Case {
    std::vector<std::string> make;  // convert arguments before the output
    std::string name;
    std::array<uint8_t, 3> colour;
  };
  // Each case expects its colour at pixel (2, 1), away from the clear corner; the first is fully
  // transparent red yet expects red, as alpha is dropped, not composited.
  const Case cases[] = {
      {{"-size", "3x2", "xc:rgba(255,0,0,0.0)"}, "png32:" + file("clear.png").string(), {255, 0, 0}},
      {{"-size", "3x2", "xc:rgba(0,128,255,0.5)"}, "png64:" + file("half16.png").string(), {0, 128, 255}},
      {{"-size", "3x2", "xc:rgb(100%,0%,50.2%)", "-depth", "16"}, "png48:" + file("deep.png").string(), {255, 0, 128}},
      {{"-size", "3x2", "xc:rgb(90,90,90)", "-colorspace", "Gray"}, "png:" + file("grey.png").string(), {90, 90, 90}},
      {{"-size", "3x2", "xc:rgb(200,30,60)"}, "png8:" + file("palette.png").string(), {200, 30, 60}},
      {clear_corner("rgb(200,30,60)", {}), "png8:" + file("palette-trns.png").string(), {200, 30, 60}},
      {clear_corner("rgb(200,30,60)", {"png:bit-depth=2"}), "png8:" + file("palette2-trns.png").string(),
       {200, 30, 60}},
      {clear_corner("rgb(90,90,90)", {"png:color-type=0"}), "png:" + file("grey-trns.png").string(), {90, 90, 90}},
      {clear_corner("rgb(68,68,68)", {"png:color-type=0", "png:bit-depth=4"}), "png:" + file("grey4-trns.png").string(),
       {68, 68, 68}},
      {clear_corner("rgb(200,30,60)", {"png:color-type=2"}), "png:" + file("rgb-trns.png").string(), {200, 30, 60}},
      {clear_corner("rgb(200,30,60)", {"png:color-type=2", "png:bit-depth=16"}),
       "png:" + file("rgb16-trns.png").string(),
       {200, 30, 60}},
      {{"-size", "3x2", "xc:rgb(200,30,60)", "-interlace", "PNG"}, "png24:" + file("interlaced.png").string(),
       {200, 30, 60}},
      {{"-size", "3x2", "xc:rgb(10,200,30)", "-quality", "100"}, file("photo.jpg").string(), {10, 200, 30}},
      {{"-size", "3x2", "xc:rgb(90,90,90)", "-colorspace", "Gray"}, file("grey.jpg").string(), {90, 90, 90}},
      {{"-size", "3x2", "xc:rgb(10,200,30)", "-colorspace", "CMYK"}, file("cmyk.jpg").string(), {10, 200, 30}},
      {{"-size", "3x2", "xc:rgb(10,200,30)", "-interlace", "JPEG"}, file("progressive.jpg").string(), {10, 200, 30}},
      {{"-size", "3x2", "xc:rgb(10,200,30)"}, file("flat.gif").string(), {10, 200, 30}},
      {{"-size", "3x2", "xc:rgb(10,200,30)", "-define", "webp:lossless=true"}, file("lossless.webp").string(),
       {10, 200, 30}},
      {{"-size", "3x2", "xc:rgba(10,200,30,0.2)", "-define", "webp:lossless=true"}, file("alpha.webp").string(),
       {10, 200, 30}},
  };
  for (const Case& c : cases) {
    auto args = c.make;
    args.push_back(c.name);
    magick(args);
    // Strips a format prefix such as png32: to get the path; names without a colon are kept whole.
    const fs::path path = c.name.substr(c.name.find(':') == std::string::npos ? 0 : c.name.find(':') + 1);
    // Checks that the encoder really wrote a tRNS chunk, or the case would not exercise one.
    if (path.stem().string().ends_with("-trns")) {
      const auto bytes = testing::read_bytes(path);
      EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("tRNS"), std::string::npos) << path << " has no tRNS";
    }
    auto image = decoded_image(path, std::nullopt);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, 3u) << path;
    EXPECT_EQ(image->height, 2u) << path;
    EXPECT_EQ(image->rgb.size(), 18u) << path;
    // Tolerance 12 allows for lossy JPEG and the CMYK and grey conversions.
    EXPECT_TRUE(near(pixel(*image, 2, 1), c.colour, 12))
        << path << " gave " << int(pixel(*image, 2, 1)[0]) << "," << int(pixel(*image, 2, 1)[1]) << ","
        << int(pixel(*image, 2, 1)[2]);
  }
}

TEST_F(DecodeFiles, AnAnimationGivesItsFirstFrame) {
  for (const char* name : {"anim.gif", "anim.webp"}) {
    // A red frame then a blue one; the red must come out.
    magick({"-delay", "10", "-size", "8x6", "xc:rgb(255,0,0)", "xc:rgb(0,0,255)", file(name).string()});
    auto image = decoded_image(file(name), std::nullopt);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, 8u);
    EXPECT_EQ(image->height, 6u);
    EXPECT_TRUE(near(pixel(*image, 4, 3), {255, 0, 0}, 12)) << name;
  }
}

// Damaged files of every format fail cleanly or decode; nothing is read or
// written out of bounds (the sanitizer build checks that).
TEST_F(DecodeFiles, DamagedFilesFailCleanly) {
  for (const char* name : {"d.jpg", "d.png", "d.gif", "d.webp", "i.png"}) {
    const std::string n = name;
    const fs::path original = file(n);
    if (n == "i.png") magick({"-size", "24x16", "plasma:", "-interlace", "PNG", original.string()});
    else magick({"-size", "24x16", "plasma:", original.string()});
    const auto bytes = testing::read_bytes(original);
    // Fixed seed: the same damage every run.
    uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 150; ++round) {
      auto damaged = bytes;
      // Overwrites one to three bytes at random offsets.
      for (int flips = 1 + next() % 3; flips > 0; --flips) damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
      // Every fifth round also cuts the file to a random length shorter than it was, possibly
      // zero.
      if (round % 5 == 0) damaged.resize(next() % damaged.size());
      write_bytes(file("damaged-" + n), damaged);
      auto image = decoded_image(file("damaged-" + n), std::nullopt);
      if (image) {
        // A damaged file that still decodes must have a buffer that matches its sides.
        EXPECT_EQ(image->rgb.size(), static_cast<size_t>(image->width) * image->height * 3);
      }
      // A decoder that met damage decodes the next good file as well.
      auto good = decoded_image(original, std::nullopt);
      ASSERT_TRUE(good) << name << " after round " << round << ": " << good.error().text();
    }
  }
}

TEST(DecodeScaleTest, TheIndexScaleKeepsWhatThumbnailsAndColoursNeed) {
  struct Case {
    uint32_t width, height;
    std::optional<uint32_t> orientation;
    uint32_t eighths;
  };
  // Each case is {width, height, orientation, eighths}: 4000x3000 at 2/8 is 1000x750, and
  // 6000x4000 at 1/8 is 750x500.
  const Case cases[] = {
      {4000, 3000, std::nullopt, 2}, {800, 600, std::nullopt, 8}, {4000, 3000, 6, 2}, {6000, 4000, 1, 1},
      {3000, 4000, std::nullopt, 2}, {300, 200, std::nullopt, 8}, {4000, 300, std::nullopt, 7},
      {12000, 900, std::nullopt, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(index_scale_eighths(c.width, c.height, c.orientation), c.eighths) << c.width << "x" << c.height;
}

TEST(DecodeScaleTest, AThumbnailsScaleKeepsItsWidth) {
  struct Case {
    uint32_t width, height;
    std::optional<uint32_t> orientation;
    uint32_t min_width, eighths;
  };
  // The expected value is the smallest eighths whose upright width reaches min_width: 4000 at 3/8
  // is 1500 >= 1440 while 2/8 is 1000; upright 3000 under orientation 6 needs 6/8 = 2250 for 2048;
  // 1200 never reaches 2048, so 8.
  const Case cases[] = {
      {4000, 3000, 1, 1440, 3}, {4000, 3000, 1, 2048, 5}, {4000, 3000, 6, 2048, 6},
      {1200, 800, 1, 2048, 8},  {4000, 3000, 1, 360, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scale_eighths(c.width, c.height, c.orientation, c.min_width), c.eighths)
        << c.width << "x" << c.height << " for " << c.min_width;
}

TEST_F(DecodeFiles, AThumbnailsDecodeIsScaledButCarriesTheFullUprightSize) {
  magick({"-size", "4000x3000", "gradient:red-blue", file("big.jpg").string()});
  // Upright the photo is 3000 wide; 3/8 would give 1125, short of 1440.
  auto photo = decode_photo_for_width(file("big.jpg"), 6, 1440);
  ASSERT_TRUE(photo) << photo.error().text();
  EXPECT_EQ(photo->image.width, 1500u);  // 3000 upright, at 4/8
  EXPECT_EQ(photo->image.height, 2000u);
  EXPECT_EQ(photo->full_width, 3000u);
  EXPECT_EQ(photo->full_height, 4000u);
}

TEST_F(DecodeFiles, TheIndexDecodeIsScaledButCarriesTheFullUprightSize) {
  magick({"-size", "4000x3000", "gradient:red-blue", file("big.jpg").string()});
  const auto bytes = testing::read_bytes(file("big.jpg"));
  // The index decode takes bytes already read and the lease covering them, here reserved by the
  // test.
  const auto held = decode_budget().reserve(bytes.size());
  auto photo = decode_photo_for_index(file("big.jpg"), bytes, held, 6);
  ASSERT_TRUE(photo) << photo.error().text();
  // 2/8 of the upright 3000x4000.
  EXPECT_EQ(photo->image.width, 750u);
  EXPECT_EQ(photo->image.height, 1000u);
  EXPECT_EQ(photo->full_width, 3000u);
  EXPECT_EQ(photo->full_height, 4000u);
  // Turned a quarter clockwise: the top row holds the file's left column,
  // bottom (blue) first.
  EXPECT_GT(pixel(photo->image, 0, 0)[2], 200);
  // The row ends with the file's top-left corner, which is red.
  EXPECT_GT(pixel(photo->image, 749, 0)[0], 200);

  magick({"-size", "800x600", "xc:rgb(0,255,0)", file("small.png").string()});
  // 800x600 is decoded at full size for the index.
  auto png = decode_photo_for_index(file("small.png"), testing::read_bytes(file("small.png")), held, std::nullopt);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->image.width, 800u);
  EXPECT_EQ(png->full_width, 800u);
}

// The decoded image is what takes the memory, and it lives on while
// thumbnails, colours and models are made from it: its bytes stay reserved
// until it goes, whichever way it was decoded.
TEST_F(DecodeFiles, ADecodedImageHoldsItsBytesInTheBudgetUntilItGoes) {
  // Both canvases are 3000x2000; none of the three decodes below scales them, as 18,000,000 bytes
  // come back each time.
  magick({"-size", "3000x2000", "xc:black", file("canvas.png").string()});
  magick({"-size", "3000x2000", "xc:black", file("canvas.gif").string()});
  const uint64_t before = decode_budget().in_use();
  const std::vector<uint8_t> bytes = testing::read_bytes(file("canvas.gif"));
  // The GIF's bytes stay reserved for the whole test, which the final check accounts for.
  const auto held = decode_budget().reserve(bytes.size());
  struct Case {
    const char* name;
    std::function<Result<DecodedPhoto>()> decode;
    uint64_t also_held;  // the file's own reservation, the caller's
  };
  const Case cases[] = {
      {"whole", [&] { return decode_photo(file("canvas.png"), 6); }, 0},
      {"for a width", [&] { return decode_photo_for_width(file("canvas.png"), std::nullopt, 360); }, 0},
      {"for the index", [&] { return decode_photo_for_index(file("canvas.gif"), bytes, held, 3); }, bytes.size()},
  };
  for (const Case& c : cases) {
    const uint64_t at_start = decode_budget().in_use();
    auto photo = c.decode();
    ASSERT_TRUE(photo) << c.name << ": " << photo.error().text();
    EXPECT_EQ(photo->image.rgb.size(), 3000u * 2000 * 3) << c.name;
    // The photo's lease covers exactly its pixel buffer.
    EXPECT_EQ(photo->lease.bytes(), photo->image.rgb.size()) << c.name;
    EXPECT_EQ(decode_budget().in_use(), at_start + photo->image.rgb.size()) << c.name;
    // Assigning a failure destroys the old photo and with it the lease.
    photo = fail("gone");
    EXPECT_EQ(decode_budget().in_use(), at_start) << c.name;
  }
  EXPECT_EQ(decode_budget().in_use(), before + bytes.size());
}

// A picture far larger than anything made from it is decoded smaller where
// its decoder can scale while decoding; a photo of an ordinary size is
// decoded as before.
TEST_F(DecodeFiles, APictureFarLargerThanAnythingMadeFromItIsDecodedSmaller) {
  // 16000x600 at 5/8 is 10000x375; for a 360 thumbnail the JPEG goes to half, 8000x300.
  magick({"-size", "16000x600", "gradient:red-blue", file("wide.jpg").string()});
  magick({"-size", "16000x500", "gradient:red-blue", file("wide.webp").string()});
  magick({"-size", "4000x3000", "xc:rgb(10,200,10)", file("camera.jpg").string()});
  magick({"-size", "4000x3000", "xc:rgb(10,200,10)", file("camera.webp").string()});
  struct Case {
    const char* name;
    std::optional<uint32_t> for_width;  // none: decode_photo
    uint32_t width, height;             // as decoded
    uint32_t full_width;
  };
  // The WebP decodes come out 10000 wide too, 500 rows at 5/8 giving 313 (312.5 rounded up); the
  // 4000x3000 camera JPEG drops to 1/8 (500x375) for a 360 thumbnail while the WebP stays whole.
  const Case cases[] = {
      {"wide.jpg", std::nullopt, 10000, 375, 16000},   // 5/8: the least that keeps 8192 pixels
      {"wide.webp", std::nullopt, 10000, 313, 16000},
      {"wide.jpg", 360, 8000, 300, 16000},             // less: a thumbnail needs 256 rows
      {"wide.webp", 360, 10000, 313, 16000},
      {"camera.jpg", std::nullopt, 4000, 3000, 4000},
      {"camera.webp", std::nullopt, 4000, 3000, 4000},
      {"camera.jpg", 360, 500, 375, 4000},  // as always for a thumbnail
      {"camera.webp", 360, 4000, 3000, 4000},
  };
  for (const Case& c : cases) {
    // Orientation 1 throughout, so upright and stored sizes agree.
    auto photo = c.for_width ? decode_photo_for_width(file(c.name), 1, *c.for_width) : decode_photo(file(c.name), 1);
    const std::string which = std::string(c.name) + (c.for_width ? " for a width" : " whole");
    ASSERT_TRUE(photo) << which << ": " << photo.error().text();
    EXPECT_EQ(photo->image.width, c.width) << which;
    EXPECT_EQ(photo->image.height, c.height) << which;
    EXPECT_EQ(photo->full_width, c.full_width) << which;
  }
  // The scaled WebP is the picture itself: red at the top, blue at the bottom.
  auto webp = decode_photo(file("wide.webp"), 1);
  ASSERT_TRUE(webp);
  EXPECT_GT(pixel(webp->image, 5000, 0)[0], 200);
  // 313 rows, so 312 is the last: blue at the bottom.
  EXPECT_GT(pixel(webp->image, 5000, 312)[2], 200);
}

}  // namespace
}  // namespace morvel::scan
