/*
 * Tests making thumbnails and placing them in the cache. They cover the sizes derived from the
 * asked widths and the full photo size, and the JPEG's encoding settings, read back by walking its
 * marker segments. They also check the cache names and sealing of placed files, the handling of a
 * link planted at a temporary name, and refusals when a cache or prefix folder is not the
 * account's own. Each placement test works in a fresh TempDir and builds its input from the
 * gradient helper.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"
#include "scan/decode.h"
#include "scan/thumbs.h"
#include "vault/key_slots.h"
#include "vault/seal.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

// Red rises across x, green rises down y and blue stays at 128, so resizing and encoding see
// varied content. For a zero width or height the loops never run, so the division by w is never
// reached.
RgbImage gradient(uint32_t w, uint32_t h) {
  RgbImage image{w, h, {}, {}};
  image.rgb.reserve(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      image.rgb.insert(image.rgb.end(), {static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h), 128});
  return image;
}

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;
Sizes sizes_of(const std::vector<Thumbnail>& made) {
  Sizes out;
  for (const auto& t : made) out.emplace_back(t.width, t.height);
  return out;
}

// The expected sizes follow make_thumbnails step by step. For 4000x10, 360*10/4000 is 0, which is
// raised to the minimum height of 1. For 500x400, the wider width is capped at 500 and 360*400/500
// = 288. For 300x200, both asked widths cap to 300 and the repeat is skipped, leaving one
// thumbnail.
TEST(MakeThumbnailsTest, WidthsNeverExceedThePhotoAndHeightsFollowIt) {
  const std::pair<PhotoSize, Sizes> cases[] = {
      {{4000, 3000}, {{360, 270}, {720, 540}}},
      {{4000, 10}, {{360, 1}, {720, 1}}},
      {{500, 400}, {{360, 288}, {500, 400}}},
      {{300, 200}, {{300, 200}}},
  };
  for (const auto& [size, want] : cases) {
    auto made = make_thumbnails(gradient(size.width, size.height), kIndexWidths);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(sizes_of(*made), want) << size.width << "x" << size.height;
    for (const auto& t : *made) EXPECT_EQ(t.rgb.size(), static_cast<size_t>(t.width) * t.height * 3);
  }
  // A default image has zero width, so make_thumbnails returns an empty list before any resize.
  auto none = make_thumbnails(RgbImage{}, kIndexWidths);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The pixels stand for a quarter-scale decode, yet the heights come from the full PhotoSize:
// 360*3000/4000 = 270.
TEST(MakeThumbnailsTest, AScaledDecodeGivesTheFullSizesThumbnails) {
  auto made = make_thumbnails(gradient(1000, 750), kIndexWidths, PhotoSize{4000, 3000});
  ASSERT_TRUE(made);
  EXPECT_EQ(sizes_of(*made), (Sizes{{360, 270}, {720, 540}}));
  // Here 360*3000/4001 = 269.93 and 720*3000/4001 = 539.86, and the integer division truncates
  // them to 269 and 539.
  auto narrow = make_thumbnails(gradient(1000, 750), kIndexWidths, PhotoSize{4001, 3000});
  EXPECT_EQ(sizes_of(*narrow), (Sizes{{360, 269}, {720, 539}})) << "heights from the full size, rounded down";
}

// A 100x100 RGB image needs 30000 bytes but holds 10. Every asked width caps to 100, and
// resize_rgb's error comes back prefixed by make_thumbnails' own "resizing to 100px".
TEST(MakeThumbnailsTest, AShortBufferFailsTheResize) {
  RgbImage broken{100, 100, std::vector<uint8_t>(10), {}};
  auto made = make_thumbnails(broken, kIndexWidths);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "resizing to 100px: the image holds 10 bytes, fewer than its 100x100 pixels");
}

// The quantisation tables of a JPEG, in zigzag order as stored, and the
// frame's marker and component sampling.
struct JpegLayout {
  // The first start-of-frame marker seen, from 0xC0 to 0xC2; it stays 0 if none is found before
  // the scan.
  uint8_t frame_marker = 0;
  // One byte per frame component: the horizontal sampling factor in the high nibble and the
  // vertical one in the low nibble.
  std::vector<uint8_t> sampling;
  // The 64 value bytes of each table, without the byte that gives its precision and id.
  std::vector<std::vector<uint8_t>> tables;
  bool jfif = false;
};

// Walks segments from offset 2, just past the start-of-image marker. It stops at start-of-scan, at
// a byte that is not 0xFF, or when fewer than 4 bytes remain.
JpegLayout layout_of(const std::vector<uint8_t>& j) {
  JpegLayout out;
  size_t at = 2;
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const uint8_t marker = j[at + 1];
    // The big-endian length counts its own two bytes but not the marker, so the next segment
    // starts at at + 2 + length.
    const size_t length = j[at + 2] << 8 | j[at + 3];
    const uint8_t* body = j.data() + at + 4;
    if (marker == 0xE0 && std::string_view(reinterpret_cast<const char*>(body), 5) == std::string_view("JFIF\0", 5))
      out.jfif = true;
    // Each table entry is one precision/id byte and then 64 one-byte values, so the step is 65.
    // One segment holding both tables has length 2 + 130.
    if (marker == 0xDB)
      for (size_t p = 0; p + 65 <= length - 2; p += 65) out.tables.emplace_back(body + p + 1, body + p + 65);
    // In the frame header, body[5] is the component count, after one precision byte and two bytes
    // each for height and width. Each component takes 3 bytes (id, sampling, table), so its
    // sampling byte sits at 6 + c*3 + 1.
    if (marker >= 0xC0 && marker <= 0xC2) {
      out.frame_marker = marker;
      for (int c = 0; c < body[5]; ++c) out.sampling.push_back(body[6 + c * 3 + 1]);
    }
    // Entropy-coded data follows start-of-scan and is not laid out in segments, so the walk ends
    // there.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return out;
}

TEST(MakeThumbnailsTest, TheJpegIsBaselineJfifWithoutSubsamplingAtQuality78) {
  // The standard luminance and chrominance tables, in zigzag order.
  const std::vector<int> luminance = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
                                      26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
                                      56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
                                      95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
  const std::vector<int> chrominance = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  // libjpeg's rule for a quality of 50 or more gives a scale of 200 - 2*78 = 44 percent, rounded
  // and clamped to 1..255. For example, 16 becomes (704 + 50) / 100 = 7, and 99 becomes (4356 +
  // 50) / 100 = 44.
  auto scaled = [](const std::vector<int>& t) {
    std::vector<uint8_t> out;
    for (int v : t) out.push_back(static_cast<uint8_t>(std::clamp((v * 44 + 50) / 100, 1, 255)));
    return out;
  };
  // A 64-wide photo caps every asked width to 64, so the first thumbnail is the only one.
  auto made = make_thumbnails(gradient(64, 48), kIndexWidths);
  ASSERT_TRUE(made);
  const JpegLayout layout = layout_of((*made)[0].jpeg);
  EXPECT_TRUE(layout.jfif);
  EXPECT_EQ(layout.frame_marker, 0xC0) << "baseline";
  // A value of 0x11 means 1x1 sampling for Y, Cb and Cr, which matches TJSAMP_444 in the encoder.
  EXPECT_EQ(layout.sampling, (std::vector<uint8_t>{0x11, 0x11, 0x11})) << "no chroma subsampling";
  // There are two tables: one for luminance, and one shared by both chroma components.
  ASSERT_EQ(layout.tables.size(), 2u);
  EXPECT_EQ(layout.tables[0], scaled(luminance));
  EXPECT_EQ(layout.tables[1], scaled(chrominance));
}

TEST(PlaceThumbnailsTest, FilesAreNamedByHashAndWidthAndSealedOnceAKeyIsSet) {
  morvel::testing::TempDir dir;
  std::vector<uint8_t> hash(32);
  // The hash bytes are 0x3f, 0x40 and so on upward, and the hex string below writes them as two
  // lowercase digits each.
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0x3f + i);
  const std::string hex = "3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e";
  // The prefix folder is the hash's first two hex digits, and the file name carries the full hex
  // and the width.
  EXPECT_EQ(thumbnail_path(dir.path(), hash, 720), dir.path() / "3f" / (hex + "-720.jpg"));

  auto made = make_thumbnails(gradient(800, 600), kIndexWidths);
  ASSERT_TRUE(made);
  // No thumbnail key is set yet, so the raw JPEG bytes are written, and the total is the sum of
  // both widths' JPEG sizes.
  auto plain = place_thumbnails(dir.path(), hash, *made);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, (*made)[0].jpeg.size() + (*made)[1].jpeg.size());
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) files.push_back(e.path());
  // Each temporary was renamed onto its final name, so only the two thumbnails remain.
  EXPECT_EQ(files.size(), 2u) << "no temporary file is left";
  // Decoding the placed file as an ordinary photo shows it was written unsealed.
  auto decoded = decode_photo(thumbnail_path(dir.path(), hash, 360), std::nullopt);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->image.width, 360u);

  // The thumbnail key is the process's, set once: sealed from here on.
  vault::Key32 key{};
  key.fill(7);
  // From now on place_thumbnails finds a key through vault::thumbnail_key and seals each JPEG
  // before writing it.
  ASSERT_TRUE(vault::set_thumbnail_key(key));
  auto sealed = place_thumbnails(dir.path(), hash, *made);
  ASSERT_TRUE(sealed);
  // Each sealed file is 32 bytes longer than its JPEG, so two widths add 64 to the total.
  EXPECT_EQ(*sealed, *plain + 64);
  std::ifstream f(thumbnail_path(dir.path(), hash, 720), std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
  ASSERT_EQ(bytes.size(), (*made)[1].jpeg.size() + 32);
  // A sealed file starts with a fixed 4-byte tag.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MRE1");
  EXPECT_EQ(*vault::open_sealed_file(key, bytes), (*made)[1].jpeg);

  // A final name taken by a folder: the temporary file stays, named after it.
  std::vector<uint8_t> other(32, 0xab);
  // A non-empty folder at the final name makes rename fail for the 360 thumbnail.
  fs::create_directories(thumbnail_path(dir.path(), other, 360) / "blocker");
  // Only the first thumbnail is placed, so the failure comes from that one rename.
  auto blocked = place_thumbnails(dir.path(), other, std::span(*made).first(1));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("placing " + thumbnail_path(dir.path(), other, 360).string()))
      << blocked.error().text();
  // place_thumbnails returns on a rename failure without removing the temporary, so the test looks
  // for it in the prefix folder.
  bool temporary_left = false;
  // The temporary's name is the final file name, then ".{pid}-", a counter value and ".part", as
  // replace_extension builds it in write_temporary.
  const std::string temporary_start = thumbnail_path(dir.path(), other, 360).filename().string() + "." +
                                      std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(thumbnail_path(dir.path(), other, 360).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(temporary_start) && name.ends_with(".part")) temporary_left = true;
  }
  EXPECT_TRUE(temporary_left) << "named {final}.{pid}-{n}.part";
}

// Temporary names are easy to guess: a link planted at the next one must
// neither be written through nor end up where the thumbnail goes.
TEST(PlaceThumbnailsTest, ALinkPlantedAtTheTemporaryNameIsPassedOver) {
  morvel::testing::TempDir dir;
  const std::vector<uint8_t> hash(32, 0x5c);
  const fs::path final_path = thumbnail_path(dir.path(), hash, 360);
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "someone else's file";
  fs::create_directories(final_path.parent_path());
  fs::path planted = final_path;
  // This call draws N from the shared counter, so write_temporary's first draw is N+1, which is
  // exactly the planted name.
  planted.replace_extension("jpg." + std::to_string(::getpid()) + "-" + std::to_string(next_temporary_number() + 1) +
                            ".part");
  // create_private_file fails on the existing link, and symlink_status then sees a name taken, so
  // write_temporary moves on to the next number instead of failing.
  fs::create_symlink(victim, planted);

  auto made = make_thumbnails(gradient(400, 300), std::vector<uint32_t>{360});
  ASSERT_TRUE(made);
  auto placed = place_thumbnails(dir.path(), hash, *made);
  ASSERT_TRUE(placed) << placed.error().text();
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's file");
  EXPECT_TRUE(fs::is_symlink(planted)) << "someone else's link is left alone";
  EXPECT_FALSE(fs::is_symlink(final_path));
  // The placed total equals the final file's size whether or not a key from an earlier test seals
  // it.
  EXPECT_EQ(fs::file_size(final_path), *placed) << "the thumbnail itself is in place";
}

// Whoever can list the cache learns its names, the photos' content hashes:
// under a umask of 000 its folders and files are still owner-only.
TEST(PlaceThumbnailsTest, ANewCacheIsOwnerOnlyWhateverTheUmask) {
  morvel::testing::TempDir dir;
  const fs::path cache = dir.path() / "data" / "cache";
  const std::vector<uint8_t> hash(32, 0x6d);
  auto made = make_thumbnails(gradient(400, 300), kIndexWidths);
  ASSERT_TRUE(made);
  // With umask 0, any mode asked for at creation would apply unnarrowed. The old umask is restored
  // right after, so later tests are unaffected.
  const mode_t old_umask = ::umask(0);
  auto placed = place_thumbnails(cache, hash, *made);
  ::umask(old_umask);
  ASSERT_TRUE(placed) << placed.error().text();
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // The test expects the data folder, which did not exist, the cache and the prefix folder all to
  // end up 0700.
  for (const fs::path& folder : {cache.parent_path(), cache, thumbnail_path(cache, hash, 360).parent_path()})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  // A 400-wide photo gives widths 360 and 400, since the larger asked width is capped at 400. Both
  // files must be 0600.
  for (uint32_t width : {360u, 400u})
    EXPECT_EQ(fs::status(thumbnail_path(cache, hash, width)).permissions(), owner_only) << width;
}

// A cache folder or prefix folder another account made beforehand would
// show it the photos' content hashes: it is not written to, and never
// removed (it is someone's, holding who knows what). A prefix folder of the
// account's that an earlier start left open is narrowed and written to; one
// of the person's under such a name, holding their files, keeps its mode.
TEST(PlaceThumbnailsTest, ACacheFolderAnotherAccountMadeIsNeverWrittenTo) {
  using platform::testing::give_to_another_account;
  const std::vector<uint8_t> hash(32, 0x7e);
  // Written means placement succeeds and the prefix ends up narrowed; Refused means it fails and
  // the cache tree is left as it was.
  enum class Outcome { Written, Refused };
  struct Row {
    const char* name;
    bool needs_root;
    // Sets up the row's state under the fresh cache and returns the path the refusal message
    // should name.
    std::function<fs::path(const fs::path& cache, const fs::path& prefix, const fs::path& elsewhere)> plant;
    Outcome outcome;
    const char* why;  // for a refusal, after the path refused
  };
  const Row rows[] = {
      {"a prefix folder of the account's left open", false,
       [](const fs::path&, const fs::path& prefix, const fs::path&) {
         // An empty prefix of the account's, at mode 0777, passes only_thumbnails_if_open and is
         // then narrowed to 0700.
         fs::create_directory(prefix);
         fs::permissions(prefix, fs::perms::all);
         return prefix;
       },
       Outcome::Written, ""},
      {"a folder of the person's under a prefix's name, open to others", false,
       [](const fs::path&, const fs::path& prefix, const fs::path&) {
         fs::create_directory(prefix);
         std::ofstream(prefix / "IMG_0001.jpg") << "a month's photo";
         // A name following the cache's pattern sits beside a photo. The photo alone makes
         // only_thumbnails_if_open refuse the folder.
         std::ofstream(prefix / (prefix.filename().string() + std::string(62, '0') + "-360.jpg")) << "a thumbnail";
         fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         return prefix;
       },
       Outcome::Refused, "it holds what the thumbnail cache did not put there"},
      {"a prefix folder another account made open to all", true,
       [](const fs::path&, const fs::path& prefix, const fs::path&) {
         // only_thumbnails_if_open skips folders whose uid differs from the effective uid, so this
         // refusal must come from claim_private_folder.
         fs::create_directory(prefix);
         std::ofstream(prefix / "album.jpg") << "its photo";
         give_to_another_account(prefix / "album.jpg");
         fs::permissions(prefix, fs::perms::all);
         give_to_another_account(prefix);
         return prefix;
       },
       Outcome::Refused, "it belongs to another account (uid 65534)"},
      {"a link another account put at a prefix folder", true,
       [](const fs::path&, const fs::path& prefix, const fs::path& elsewhere) {
         // lstat sees a link, not a folder, so only_thumbnails_if_open leaves it for
         // claim_private_folder to refuse.
         fs::create_directory_symlink(elsewhere, prefix);
         give_to_another_account(prefix);
         return prefix;
       },
       Outcome::Refused, "it is a symbolic link"},
      {"a prefix folder another account keeps closed", true,
       [](const fs::path&, const fs::path& prefix, const fs::path&) {
         fs::create_directory(prefix);
         std::ofstream(prefix / "watch") << "listing";
         give_to_another_account(prefix / "watch");
         give_to_another_account(prefix);
         return prefix;
       },
       Outcome::Refused, "it belongs to another account (uid 65534)"},
      {"a cache folder another account made", true,
       [](const fs::path& cache, const fs::path&, const fs::path&) {
         fs::permissions(cache, fs::perms::all);
         give_to_another_account(cache);
         return cache;
       },
       Outcome::Refused, "it belongs to another account (uid 65534)"},
      {"a cache folder others can write", false,
       [](const fs::path& cache, const fs::path&, const fs::path&) {
         fs::permissions(cache, fs::perms::all);
         return cache;
       },
       Outcome::Refused, "other accounts can write to it"},
      {"a link at a prefix folder", false,
       [](const fs::path&, const fs::path& prefix, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, prefix);
         return prefix;
       },
       Outcome::Refused, "it is a symbolic link"},
  };
  auto made = make_thumbnails(gradient(400, 300), std::vector<uint32_t>{360});
  ASSERT_TRUE(made);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows that hand files to another account are skipped unless the test runs as root.
    if (row.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    morvel::testing::TempDir dir;
    const fs::path cache = dir.path() / "cache", elsewhere = dir.path() / "elsewhere";
    const fs::path prefix = thumbnail_path(cache, hash, 360).parent_path();
    // The cache and elsewhere both start at 0700, so own_folder accepts the cache unless a row
    // changes it.
    for (const fs::path& folder : {cache, elsewhere}) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    const fs::path planted = row.plant(cache, prefix, elsewhere);
    // This snapshot lets a refusal be checked for changing or removing nothing.
    const std::vector<std::string> before = morvel::testing::tree_listing(cache);
    Result<uint64_t> placed;
    {
      platform::testing::PermissionBitsApply as_an_ordinary_account;
      placed = place_thumbnails(cache, hash, *made);
    }
    // No row may write through a link into elsewhere.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing goes where a link leads";
    if (row.outcome == Outcome::Written) {
      ASSERT_TRUE(placed) << placed.error().text();
      struct stat st {};
      ASSERT_EQ(::lstat(prefix.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      // The prefix that was open at 0777 has been narrowed to owner-only.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(fs::is_regular_file(thumbnail_path(cache, hash, 360)));
    } else {
      ASSERT_FALSE(placed);
      // The message is kCacheNotOwn's text, then the refused path, then the row's reason.
      EXPECT_EQ(placed.error().text(), "the thumbnail cache is not the account's own, so nothing is written there: " +
                                           planted.string() + ": " + row.why);
      std::error_code ec;
      // symlink_status is used so that even a dangling link at the final path counts as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(thumbnail_path(cache, hash, 360), ec)));
      EXPECT_EQ(morvel::testing::tree_listing(cache), before) << "what was there was changed or removed";
    }
  }
}

}  // namespace
}  // namespace morvel::scan
