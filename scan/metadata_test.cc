/*
 * Checks capture metadata reading. It first tests the date and offset parsers on their own. A
 * fixture then builds a real 40x30 JPEG and embeds synthetic TIFF blocks in it, checking each
 * field rule: date choice and fallback to the file time, offsets, GPS signs and limits, text
 * trimming and orientation. Further tests cover big-endian blocks, each container, dimensions from
 * the header or else from EXIF, files read from disk, and damaged or random blocks, which must
 * leave fields absent rather than fail.
 */
#include "scan/metadata.h"

#include "scan/decode.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "scan/testing/exif_writer.h"
#include "scan/testing/images.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// read_capture_metadata floors this to 1700000000 s when no EXIF date is used: the division gives
// 1700000000 and the remainder, 999999999, is not negative, so nothing is subtracted.
constexpr int64_t kMtime = 1'700'000'000'999'999'999;  // a nanosecond short of 1700000001 s

TEST(ExifTextTest, DatesAreReadWholeAsUtcWallClockReadings) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2021:07:04 18:30:00", 1'625'423'400},
      {"2021-07-04 18:30:00", 1'625'423'400},
      {"2000:02:29 00:00:00", 951'782'400},
      {"2021:07:04 18:30:00.123", std::nullopt},
      {"2021:07:04", std::nullopt},
      {"2021:02:30 10:00:00", std::nullopt},
      {"2021:13:01 10:00:00", std::nullopt},
      {"2021:07:04 24:00:00", std::nullopt},
      {"2021:07:04T18:30:00", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
  };
  // For the first case, days_from_civil(2021, 7, 4) gives 18812 days, or 1625356800 s, and
  // 18:30:00 adds 66600 s, making 1625423400. The 2000:02:29 case passes because 2000 is divisible
  // by 400. The fraction case fails the 19-character length, the "T" case the space check, and the
  // blank case the digit reads.
  for (auto [text, want] : cases) EXPECT_EQ(parse_exif_date(text), want) << text;
}

TEST(ExifTextTest, OffsetsAreSignedHoursAndMinutes) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"+02:00", 120},       {"-05:30", -330},       {"Z", 0},         {"z", 0},
      {"+15:00", std::nullopt}, {"+02:61", std::nullopt}, {"+0200", std::nullopt},
      {"+0\xC3\xA9:00", std::nullopt}, {"+02:00 CEST", 120}, {"+-5:00", -300},
      {"02:00", std::nullopt},  {"+14:59", 899},         {"", std::nullopt},
  };
  // "+0\xC3\xA9:00" has six characters in seven bytes, so its hours field takes three bytes, which
  // from_chars does not consume whole. "+-5:00" reads hours as -5, giving -300 under the leading
  // "+". "+02:00 CEST" stops after six characters, and "+14:59" is 14*60+59 = 899. "+0200" and
  // "02:00" have only five characters.
  for (auto [text, want] : cases) EXPECT_EQ(parse_exif_offset(text), want) << text;
}

class MetadataTest : public ::testing::Test {
 protected:
  // Makes a 40x30 JPEG through magick; each EXIF case is embedded into these bytes.
  void SetUp() override {
    magick({"-size", "40x30", "xc:rgb(20,40,60)", dir.file("plain.jpg")});
    jpeg = read_bytes(dir.file("plain.jpg"));
  }
  // Named a.jpg by default, so header_size reads the JPEG header whatever the EXIF says.
  CaptureMetadata read(std::vector<TestField> fields, const std::string& name = "a.jpg") {
    return read_capture_metadata(name, jpeg_with_exif(jpeg, tiff_block(std::move(fields))), kMtime);
  }
  morvel::testing::TempDir dir;
  std::vector<uint8_t> jpeg;
};

TEST_F(MetadataTest, FieldsFollowTheirRules) {
  using Check = std::function<void(const CaptureMetadata&)>;
  struct Case {
    const char* what;
    std::vector<TestField> fields;
    Check check;
  };
  auto captured = [](int64_t at, CaptureSource source) {
    return [=](const CaptureMetadata& m) {
      EXPECT_EQ(m.captured_at, at);
      EXPECT_EQ(m.captured_source, source);
    };
  };
  // Only the first date tag present is tried. In the second case DateTimeOriginal fails to parse
  // and the loop breaks before DateTimeDigitized, so the file time is used. 1970:01:01 00:00:00
  // parses to 0, which the t >= 1 test rejects.
  const Case cases[] = {
      {"original date, whatever the offset says",
       {ascii(kDateTimeOriginal, "2021:07:04 18:30:00"), ascii(kOffsetTimeOriginal, "+02:00")},
       [&](const CaptureMetadata& m) {
         // The offset is kept on its own and does not shift captured_at, which stays the
         // wall-clock reading taken as UTC.
         captured(1'625'423'400, CaptureSource::Exif)(m);
         EXPECT_EQ(m.captured_offset_min, 120);
       }},
      {"an unusable original date stops the search",
       {ascii(kDateTimeOriginal, "2021:07:04 18:30:00.123"), ascii(kDateTimeDigitized, "2020:01:01 00:00:00")},
       captured(1'700'000'000, CaptureSource::Mtime)},
      {"1970 itself is no date", {ascii(kDateTimeOriginal, "1970:01:01 00:00:00")},
       captured(1'700'000'000, CaptureSource::Mtime)},
      {"February 30 is no date", {ascii(kDateTimeOriginal, "2021:02:30 12:00:00")},
       captured(1'700'000'000, CaptureSource::Mtime)},
      {"DateTime when nothing else", {ascii(kDateTime, "2020:01:02 03:04:05")},
       captured(1'577'934'245, CaptureSource::Exif)},
      {"the offset without a date, from OffsetTime", {ascii(kOffsetTime, "-05:30")},
       [&](const CaptureMetadata& m) {
         // With no OffsetTimeOriginal, OffsetTime supplies the offset, even though the time comes
         // from the file time.
         captured(1'700'000'000, CaptureSource::Mtime)(m);
         EXPECT_EQ(m.captured_offset_min, -330);
       }},
      {"north", {ascii(kGpsLatitudeRef, "N"), rationals(kGpsLatitude, {{51, 1}, {30, 1}, {0, 1}})},
       [](const CaptureMetadata& m) { EXPECT_EQ(m.gps_lat, 51.5); }},
      {"south and west",
       {ascii(kGpsLatitudeRef, "S"), rationals(kGpsLatitude, {{51, 1}, {30, 1}, {0, 1}}),
        ascii(kGpsLongitudeRef, "west"), rationals(kGpsLongitude, {{1, 1}, {15, 1}, {0, 1}})},
       [](const CaptureMetadata& m) {
         // Only the reference's first letter, upper-cased, counts, so "west" negates like "W": 51
         // + 30/60 = 51.5 and 1 + 15/60 = 1.25.
         EXPECT_EQ(m.gps_lat, -51.5);
         EXPECT_EQ(m.gps_lon, -1.25);
       }},
      {"zero, no denominator, too far",
       {rationals(kGpsLatitude, {{0, 1}, {0, 1}, {0, 1}}), rationals(kGpsLongitude, {{10, 0}, {0, 1}, {0, 1}})},
       [](const CaptureMetadata& m) {
         // Three 0/1 parts sum to exactly 0, which is rejected; 10/0 divides to infinity, which
         // fails the finite check.
         EXPECT_FALSE(m.gps_lat);
         EXPECT_FALSE(m.gps_lon);
       }},
      {"a longitude of 200 and a latitude of 95",
       {rationals(kGpsLatitude, {{95, 1}, {0, 1}, {0, 1}}), rationals(kGpsLongitude, {{200, 1}, {0, 1}, {0, 1}})},
       [](const CaptureMetadata& m) {
         // A latitude of 95 is over its 90 limit; a longitude of 200 is over its 180 limit.
         EXPECT_FALSE(m.gps_lat) << "beyond a pole";
         EXPECT_FALSE(m.gps_lon);
       }},
      {"too few rationals", {rationals(kGpsLatitude, {{51, 1}, {30, 1}})},
       [](const CaptureMetadata& m) { EXPECT_FALSE(m.gps_lat); }},
      // As a phone that writes signed rationals records a position in Finland.
      {"signed rationals, none negative",
       {ascii(kGpsLatitudeRef, "N"), signed_rationals(kGpsLatitude, {{60, 1}, {8, 1}, {2407, 50}}),
        ascii(kGpsLongitudeRef, "E"), signed_rationals(kGpsLongitude, {{24, 1}, {56, 1}, {1234, 100}})},
       [](const CaptureMetadata& m) {
         // These signed rationals have every part positive, so they count: 2407/50 is 48.14
         // seconds and 1234/100 is 12.34.
         EXPECT_DOUBLE_EQ(m.gps_lat.value_or(0), 60.0 + 8.0 / 60 + 48.14 / 3600);
         EXPECT_DOUBLE_EQ(m.gps_lon.value_or(0), 24.0 + 56.0 / 60 + 12.34 / 3600);
       }},
      {"signed rationals take the reference's hemisphere",
       {ascii(kGpsLatitudeRef, "S"), signed_rationals(kGpsLatitude, {{33, 1}, {52, 1}, {0, 1}}),
        ascii(kGpsLongitudeRef, "W"), signed_rationals(kGpsLongitude, {{70, 1}, {30, 1}, {0, 1}})},
       [](const CaptureMetadata& m) {
         // The signed parts are positive; the S and W references alone give the minus signs.
         EXPECT_DOUBLE_EQ(m.gps_lat.value_or(0), -(33.0 + 52.0 / 60));
         EXPECT_EQ(m.gps_lon, -70.5);
       }},
      {"a negative signed part, by numerator or by denominator",
       {ascii(kGpsLatitudeRef, "N"), signed_rationals(kGpsLatitude, {{-60, 1}, {8, 1}, {0, 1}}),
        signed_rationals(kGpsLongitude, {{24, 1}, {56, -1}, {0, 1}})},
       [](const CaptureMetadata& m) {
         // -60/1 is negative by its numerator and 56/-1 by its denominator. Either makes the whole
         // field absent, even with an N reference.
         EXPECT_FALSE(m.gps_lat);
         EXPECT_FALSE(m.gps_lon);
       }},
      {"signed zero, no denominator, too few",
       {signed_rationals(kGpsLatitude, {{0, 1}, {0, 1}, {0, 1}}),
        signed_rationals(kGpsLongitude, {{10, 0}, {0, 1}, {0, 1}})},
       [](const CaptureMetadata& m) {
         EXPECT_FALSE(m.gps_lat);
         EXPECT_FALSE(m.gps_lon);
       }},
      {"make and model trimmed, blank is absent",
       {ascii(kMake, "Canon  "), ascii(kModel, "   ")},
       [](const CaptureMetadata& m) {
         EXPECT_EQ(m.camera_make, "Canon");
         EXPECT_FALSE(m.camera_model);
       }},
      {"several strings are joined, bad bytes replaced",
       {{kMake, kAscii, 9, {'A', 'c', 'm', 'e', 0, 'C', 'o', 0xFF, 0}}},
       [](const CaptureMetadata& m) { EXPECT_EQ(m.camera_make, "Acme Co\uFFFD"); }},
      {"a make of the wrong type", {short_field(kMake, 7)},
       [](const CaptureMetadata& m) { EXPECT_FALSE(m.camera_make); }},
      {"orientation as a short, and a strange value kept", {short_field(kOrientation, 9)},
       [](const CaptureMetadata& m) { EXPECT_EQ(m.orientation, 9u); }},
      {"orientation as text is absent", {ascii(kOrientation, "6")},
       [](const CaptureMetadata& m) { EXPECT_FALSE(m.orientation); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CaptureMetadata m = read(c.fields);
    c.check(m);
    EXPECT_EQ(m.width, 40u) << "from the JPEG header";
    EXPECT_EQ(m.height, 30u);
  }
}

TEST_F(MetadataTest, BigEndianBlocksReadTheSame) {
  // The final true asks tiff_block for a big-endian block; the same values as in the little-endian
  // cases must come out.
  const auto tiff = tiff_block({ascii(kMake, "Nikon"), short_field(kOrientation, 6),
                                rationals(kGpsLatitude, {{51, 1}, {30, 1}, {0, 1}}),
                                signed_rationals(kGpsLongitude, {{1, 1}, {15, 1}, {0, 1}})},
                               true);
  const auto m = read_capture_metadata("a.jpg", jpeg_with_exif(jpeg, tiff), kMtime);
  EXPECT_EQ(m.camera_make, "Nikon");
  EXPECT_EQ(m.orientation, 6u);
  EXPECT_EQ(m.gps_lat, 51.5);
  EXPECT_EQ(m.gps_lon, 1.25);
}

TEST_F(MetadataTest, ExifIsFoundInEveryContainer) {
  // The EXIF dimensions, 4032x3024, differ from every image's 40x30 header, so each case shows
  // which source was used.
  const auto tiff = tiff_block({ascii(kMake, "Maker"), ascii(kDateTimeOriginal, "2022:03:04 05:06:07"),
                                long_field(kPixelXDimension, 4032), long_field(kPixelYDimension, 3024)});
  magick({"-size", "40x30", "xc:red", dir.file("plain.png")});
  magick({"-size", "40x30", "xc:red", "-define", "webp:lossless=true", dir.file("plain.webp")});
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t width;  // the header's, or EXIF's where the header is not read
  };
  // For a.tif and a.heic the expected width is the EXIF 4032, so no header size is found there and
  // the fallback applies. The other three read 40 from their header.
  const Case cases[] = {
      {"a.jpg", jpeg_with_exif(jpeg, tiff), 40},
      {"a.tif", tiff, 4032},
      {"a.png", png_with_exif(read_bytes(dir.file("plain.png")), tiff), 40},
      {"a.webp", webp_with_exif(read_bytes(dir.file("plain.webp")), 40, 30, tiff), 40},
      {"a.heic", heif_with_exif(tiff), 4032},
  };
  for (const Case& c : cases) {
    const auto m = read_capture_metadata(c.name, c.bytes, kMtime);
    EXPECT_EQ(m.camera_make, "Maker") << c.name;
    EXPECT_EQ(m.captured_source, CaptureSource::Exif) << c.name;
    EXPECT_EQ(m.width, c.width) << c.name;
  }
  // The images still decode with the block in them.
  for (size_t i : {0, 2, 3}) {
    // Cases 0, 2 and 3 are the JPEG, PNG and WebP files; each is written to disk and decoded, and
    // the decoded width must still be 40.
    const fs::path path = dir.path() / ("with-exif-" + cases[i].name);
    write_bytes(path, cases[i].bytes);
    auto image = decode_photo(path, std::nullopt);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->image.width, 40u);
  }
}

TEST_F(MetadataTest, DimensionsComeFromTheHeaderTheExtensionNamesElseFromExif) {
  const auto with_size = jpeg_with_exif(jpeg, tiff_block({long_field(kPixelXDimension, 640),
                                                          short_field(kPixelYDimension, 480)}));
  // JPEG bytes under a .png name: the extension chooses the PNG header reader, which finds no size
  // in them, so the EXIF 640 and 480 fill in.
  auto m = read_capture_metadata("photo.png", with_size, kMtime);
  EXPECT_EQ(m.width, 640u);
  EXPECT_EQ(m.height, 480u);
  // Without EXIF there is nothing to fall back to, so both dimensions stay absent, and the time is
  // the floored kMtime.
  m = read_capture_metadata("photo.png", jpeg, kMtime);
  EXPECT_FALSE(m.width);
  EXPECT_FALSE(m.height);
  EXPECT_EQ(m.captured_at, 1'700'000'000);
}

TEST_F(MetadataTest, AFileOnDiskIsReadAndAMissingOneHasItsTimeOnly) {
  write_bytes(dir.file("on-disk.jpg"), jpeg_with_exif(jpeg, tiff_block({ascii(kModel, "X100")})));
  EXPECT_EQ(read_capture_metadata(dir.file("on-disk.jpg"), kMtime).camera_model, "X100");
  const auto missing = read_capture_metadata(dir.file("missing.jpg"), kMtime);
  EXPECT_EQ(missing.captured_source, CaptureSource::Mtime);
  EXPECT_FALSE(missing.width);
}

// Damaged and hostile blocks: fields go missing, nothing is read outside
// the block (the sanitizer build checks that).
TEST_F(MetadataTest, MalformedBlocksLeaveFieldsAbsent) {
  // Each block built here is embedded in the same JPEG. Each must leave the make not "far away",
  // the model absent and the header width intact.
  std::vector<std::vector<uint8_t>> blocks;
  // A value whose offset lies past the end, and one with a huge count.
  TestField far = ascii(kMake, "far away");
  far.value_offset = 0xFFFFFF00;
  TestField huge{kModel, kAscii, 0xFFFFFFFF, {}, 12};
  blocks.push_back(tiff_block({far, huge}));
  // The Exif pointer pointing back at IFD0, and the GPS pointer at the Exif IFD.
  auto loop = tiff_block({ascii(kMake, "Loop"), ascii(kDateTimeOriginal, "2022:03:04 05:06:07"),
                          rationals(kGpsLatitude, {{1, 1}, {0, 1}, {0, 1}})});
  loop[8 + 2 + 12 + 8] = 8;  // IFD0's second entry is the Exif pointer; make it point at IFD0
  for (int i = 1; i < 4; ++i) loop[8 + 2 + 12 + 8 + i] = 0;
  blocks.push_back(loop);
  // An IFD claiming 65,535 entries, a header alone, and cut blocks.
  auto many = tiff_block({ascii(kMake, "Many")});
  many[8] = 0xFF;
  many[9] = 0xFF;
  blocks.push_back(many);
  blocks.push_back({'I', 'I', '*', 0, 0xFF, 0xFF, 0xFF, 0xFF});
  auto whole = tiff_block({ascii(kMake, "Cut short"), ascii(kDateTimeOriginal, "2022:03:04 05:06:07")});
  // Every prefix of the block at three-byte steps, from empty up to just short of whole.
  for (size_t cut = 0; cut < whole.size(); cut += 3) blocks.emplace_back(whole.begin(), whole.begin() + cut);

  for (const auto& block : blocks) {
    const auto m = read_capture_metadata("a.jpg", jpeg_with_exif(jpeg, block), kMtime);
    EXPECT_NE(m.camera_make, "far away");
    EXPECT_FALSE(m.camera_model);
    EXPECT_EQ(m.width, 40u);
  }
  const auto looped = read_capture_metadata("a.jpg", jpeg_with_exif(jpeg, loop), kMtime);
  EXPECT_EQ(looped.camera_make, "Loop") << "IFD0 itself is still read";
  EXPECT_EQ(looped.captured_source, CaptureSource::Mtime) << "IFD0 is not read again as the Exif IFD";

  // Containers that lie about their sizes.
  auto heif = heif_with_exif(tiff_block({ascii(kMake, "Heif")}));
  std::vector<std::vector<uint8_t>> files;
  for (size_t cut = 0; cut < heif.size(); cut += 7) files.emplace_back(heif.begin(), heif.begin() + cut);
  auto huge_box = heif;
  huge_box[24] = 0x7F;  // the meta box's size
  files.push_back(huge_box);
  auto png = png_with_exif(read_bytes(dir.file("plain.jpg")), {});
  files.push_back({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0xFF, 0xFF, 0xFF, 0xF0, 'e', 'X', 'I', 'f'});
  files.push_back({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'E', 'X', 'I', 'F', 0xFF, 0xFF, 0xFF, 0xFF});
  files.push_back({0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x', 'i', 'f', 0, 0});
  for (const auto& file : files) {
    const auto m = read_capture_metadata("a.heic", file, kMtime);
    EXPECT_EQ(m.captured_source, CaptureSource::Mtime);
  }
}

// Every byte of a block may be damaged: thousands of flipped bytes, in every
// container, never read outside the file.
TEST_F(MetadataTest, RandomDamageIsSurvived) {
  const auto tiff = tiff_block({ascii(kMake, "Maker"), ascii(kDateTimeOriginal, "2022:03:04 05:06:07"),
                                short_field(kOrientation, 3), rationals(kGpsLatitude, {{1, 1}, {2, 1}, {3, 1}}),
                                ascii(kOffsetTime, "+01:00")});
  const std::vector<uint8_t> files[] = {jpeg_with_exif(jpeg, tiff), heif_with_exif(tiff), tiff};
  uint32_t seed = 12345;
  // A fixed-seed linear congruential generator, so every run damages the same bytes.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (const auto& original : files)
    for (int round = 0; round < 1500; ++round) {
      // Each of the 1500 rounds per file flips one to four random bytes of a fresh copy. The
      // result is discarded, so the test fails only by crashing or through a sanitizer report.
      auto damaged = original;
      for (int flips = 1 + next() % 4; flips > 0; --flips) damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
      (void)read_capture_metadata("a.jpg", damaged, kMtime);
    }
}

}  // namespace
}  // namespace morvel::scan
