/*
 * Tests the sealer of plain thumbnails on real files. The checks cover which files it seals,
 * namely cache-layout thumbnails, including the flat older name, that lack the sealed magic. They
 * also cover what it leaves untouched, which leftover temporaries it deletes, the count it logs,
 * and that a failing write ends the run with no partial file left. The read and write helpers work
 * on raw bytes.
 */
#include "agent/upkeep/old_thumbnails.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "vault/private_file.h"
#include "vault/seal.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using morvel::testing::TempDir;

// Expects the file to exist and be readable; the caller cannot tell either failure apart.
std::vector<uint8_t> read(const fs::path& p) { return vault::read_whole_file(p.string()).value().value(); }
void write(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Thumbnails are named by a 64-character content hash whose first two characters name the folder.
// One is in that layout, one is flat in the cache root as an older layout kept it, and one is
// already sealed; only the first two count.
TEST(OldThumbnailsTest, PlainThumbnailsAreSealedInPlaceAndNothingElseIsTouched) {
  TempDir dir;
  vault::Key32 key{};
  key.fill(7);
  const fs::path cache = dir.path() / "cache";
  const std::string ab = "ab" + std::string(62, '1'), cd = "cd" + std::string(62, '2');
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5};
  const auto sealed_before = vault::seal_file(key, jpeg).value();
  write(cache / "ab" / (ab + "-360.jpg"), jpeg);
  write(cache / (cd + ".jpg"), jpeg);  // as an older version kept it
  write(cache / "cd" / (cd + "-720.jpg"), sealed_before);
  // Not the cache's own: a photo and a note someone put there, a file named
  // like a thumbnail in another hash's folder.
  const std::vector<fs::path> strangers = {cache / "notes.txt", cache / "photo.jpg", cache / "ab" / "holiday.jpg",
                                           cache / "cd" / (ab + "-360.jpg")};
  for (const auto& p : strangers) write(p, jpeg);

  auto sealed = seal_plain_thumbnails(cache, key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_EQ(*sealed, 2u);
  EXPECT_EQ(vault::open_sealed_file(key, read(cache / "ab" / (ab + "-360.jpg"))).value(), jpeg);
  EXPECT_EQ(vault::open_sealed_file(key, read(cache / (cd + ".jpg"))).value(), jpeg);
  EXPECT_EQ(read(cache / "cd" / (cd + "-720.jpg")), sealed_before);  // sealed already
  for (const auto& p : strangers) {
    EXPECT_EQ(read(p), jpeg) << p;
    // A replaced file is created owner-only (0600), so a permission other than that shows the
    // stranger was never rewritten.
    EXPECT_NE(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;
  }

  EXPECT_EQ(seal_plain_thumbnails(cache, key).value(), 0u);  // a second run finds nothing
  // A cache folder that does not exist gives zero sealed, not a failure.
  EXPECT_EQ(seal_plain_thumbnails(dir.path() / "missing", key).value(), 0u);
}

bool is_sealed_with(const vault::Key32& key, const fs::path& p, const std::vector<uint8_t>& plain) {
  auto opened = vault::open_sealed_file(key, read(p));
  return opened && *opened == plain;
}

class SealOldThumbnailsTest : public ::testing::Test {
 protected:
  SealOldThumbnailsTest() { key.fill(9); }
  fs::path thumb(char digit, uint32_t width) {
    const std::string hash = std::string(2, digit) + std::string(62, '0');
    return cache / hash.substr(0, 2) / (hash + "-" + std::to_string(width) + ".jpg");
  }
  TempDir dir;
  fs::path cache = dir.path() / "cache";
  vault::Key32 key{};
  agent::testing::LogCapture log{"morvel_agent"};
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 0xFF, 0xD9};
};

// Four files are plain: three JPEGs and an empty file, which is shorter than the 4-byte magic. The
// two files already sealed are skipped, so 4 is logged.
TEST_F(SealOldThumbnailsTest, ThreePlainAndTwoSealedEndAllSealedAndTheCountIsLogged) {
  const std::vector<fs::path> plain = {thumb('1', 360), thumb('2', 720), thumb('3', 1440)};
  const std::vector<fs::path> already = {thumb('4', 360), thumb('5', 2048)};
  for (const auto& p : plain) write(p, jpeg);
  for (const auto& p : already) write(p, vault::seal_file(key, jpeg).value());
  const fs::path empty = thumb('6', 360);
  write(empty, {});

  seal_old_thumbnails(cache, key);
  for (const auto& p : plain) EXPECT_TRUE(is_sealed_with(key, p, jpeg)) << p;
  for (const auto& p : already) EXPECT_TRUE(is_sealed_with(key, p, jpeg)) << p;
  EXPECT_TRUE(is_sealed_with(key, empty, {})) << "an empty file is sealed too";
  EXPECT_EQ(fs::status(plain[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto logged = log.with_message("thumbnails from before encryption are sealed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("sealed"), "4");

  // Nothing is sealed on the second run, and a count of zero logs nothing.
  seal_old_thumbnails(cache, key);  // all sealed now: nothing to say
  EXPECT_EQ(log.with_message("thumbnails from before encryption are sealed").size(), 1u);
}

TEST_F(SealOldThumbnailsTest, LeftoverTemporaryFilesGoButALiveWritersAndStrangersStay) {
  const fs::path base = thumb('a', 360);
  // Temporary names follow <stem>.<kind>.<pid>-<n>.part, with kind "seal" for the sealer and "jpg"
  // for the thumbnail writer.
  auto temporary = [&](const std::string& kind, pid_t pid) {
    return base.parent_path() / (base.stem().string() + "." + kind + "." + std::to_string(pid) + "-7.part");
  };
  // Taken to be some other process, whose temporaries are deleted whatever their age.
  const pid_t other = ::getpid() + 1;
  const fs::path others_seal = temporary("seal", other), others_place = temporary("jpg", other);
  const fs::path mine_fresh = temporary("jpg", ::getpid()), mine_old = temporary("seal", ::getpid());
  for (const auto& p : {others_seal, others_place, mine_fresh, mine_old}) write(p, jpeg);
  // Eleven minutes is past the ten after which this process's own temporary is treated as
  // abandoned.
  fs::last_write_time(mine_old, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  // Names outside the cache's own: left exactly as they are.
  const std::vector<fs::path> strangers = {cache / "notes.txt", cache / "a.png", cache / "part",
                                           cache / "aa" / "part", temporary("jpg", other).replace_extension("PART"),
                                           cache / "report.part", cache / "deep" / "aa" / base.filename()};
  for (const auto& p : strangers) write(p, jpeg);

  auto sealed = seal_plain_thumbnails(cache, key);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // Temporaries are deleted, not sealed, so they add nothing to the count.
  EXPECT_EQ(*sealed, 0u) << "temporary files are not counted";
  EXPECT_FALSE(fs::exists(others_seal));
  EXPECT_FALSE(fs::exists(others_place));
  EXPECT_FALSE(fs::exists(mine_old)) << "this process's writer is done with it after ten minutes";
  EXPECT_EQ(read(mine_fresh), jpeg) << "a write of this process may still be under way";
  for (const auto& p : strangers) EXPECT_EQ(read(p), jpeg) << p;
  EXPECT_EQ(seal_plain_thumbnails(dir.path() / "missing", key).value(), 0u);
}

TEST_F(SealOldThumbnailsTest, AFailingWriteStopsTheRunAndKeepsWhatWasSealed) {
  // A write past the file size limit fails for every user, root included.
  const std::vector<uint8_t> large(4096, 0x11);
  const std::vector<fs::path> small = {thumb('1', 360), thumb('2', 360), thumb('3', 360)};
  for (const auto& p : small) write(p, jpeg);
  const fs::path big = thumb('4', 360);
  write(big, large);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  seal_old_thumbnails(cache, key);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  auto stopped = log.with_message("sealing old thumbnails stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, LogLevel::Warn);
  // The failure comes from writing the temporary copy, not from the rename.
  EXPECT_TRUE(stopped[0].field("error").starts_with("writing ")) << stopped[0].field("error");
  EXPECT_TRUE(log.with_message("thumbnails from before encryption are sealed").empty());
  EXPECT_EQ(read(big), large);
  // Those before the failure are sealed, the rest still plain; nothing half done.
  for (const auto& p : small) {
    const auto bytes = read(p);
    // The order of the listing is not fixed, so each small file may be either side of the failure.
    EXPECT_TRUE(bytes == jpeg || is_sealed_with(key, p, jpeg)) << p;
  }
  // replace_sealed unlinks its temporary when a write fails, so no .part file remains.
  for (const auto& entry : fs::recursive_directory_iterator(cache))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

}  // namespace
}  // namespace morvel::agent
