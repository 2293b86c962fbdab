/*
 * Tests unpack_wake_model against a fixture catalogue whose five members are short texts with
 * digests computed at setup. These are packed as a bzip2 tar under the built-in archive's name.
 * The tests cover the published layout, a complete folder taken as it is, and a partial folder
 * completed after a blocking directory is removed. They also check the error text and the files
 * left behind for each failure, a missing or non-bzip2 archive, two concurrent callers, and the
 * clearing of part files from ended processes.
 */
#include "scan/kws.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/testing/temp_dir.h"
#include "scan/part_file.h"
#include "scan/testing/tar_files.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using testing::TarItem;

std::string read(const fs::path& file) {
  std::ostringstream bytes;
  // Reads the whole file as bytes, giving an empty string for a missing file.
  bytes << std::ifstream(file, std::ios::binary).rdbuf();
  return bytes.str();
}


// A models folder and a catalogue whose spotter members are small texts of
// known digests, the archive under the built-in catalogue's name.
class WakeModel : public ::testing::Test {
 protected:
  WakeModel() {
    // Member names come from the built-in catalogue, so the tests use the real names while the
    // contents and digests are the fixture's.
    const WakeArchiveMember* builtin = builtin_catalogue().wake_members.data();
    for (size_t i = 0; i < 5; ++i) {
      bytes_[i] = "member " + std::to_string(i) + " of the spotter\n";
      const fs::path probe = dir_.path() / "probe";
      std::ofstream(probe, std::ios::binary) << bytes_[i];
      // The digest is computed from a written file, so the catalogue expects exactly the bytes
      // that will be packed.
      digests_[i] = sha256_file(probe).value();
      fs::remove(probe);
      members_[i] = {builtin[i].name, digests_[i], bytes_[i].size()};
    }
    archive_ = *builtin_catalogue().wake_archive;
    // The fixture catalogue lists just the archive as its one file.
    catalogue_.files = std::span<const ModelFile>(&archive_, 1);
    catalogue_.wake_archive = &archive_;
    catalogue_.wake_members = members_;
    fs::create_directory(models_);
  }

  std::string name(size_t i) const { return std::string(members_[i].name); }
  // Every member under a top-level folder, as the archive is published.
  std::vector<TarItem> published() const {
    // The README comes first, so items[1..5] are members 0 to 4: items[4] is member 3 and
    // items.back() is member 4.
    std::vector<TarItem> items{{"spotter/README.md", "not a member"}};
    for (size_t i = 0; i < 5; ++i) items.push_back({"spotter/" + name(i), bytes_[i]});
    return items;
  }
  void pack(const std::vector<TarItem>& items) {
    ASSERT_TRUE(testing::make_tar(models_ / std::string(archive_.name), "bzip2", items));
  }
  Result<fs::path> unpack() { return unpack_wake_model(models_, catalogue_); }
  fs::path spotter() const { return models_ / "kws-gigaspeech-3.3M"; }

  morvel::testing::TempDir dir_;
  fs::path models_ = dir_.path() / "models";
  std::array<std::string, 5> bytes_, digests_;
  std::array<WakeArchiveMember, 5> members_;
  ModelFile archive_;
  ModelCatalogue catalogue_;
};

TEST_F(WakeModel, UnpacksThePublishedLayoutByLastComponent) {
  pack(published());
  Result<fs::path> folder = unpack();
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*folder, spotter());
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(read(spotter() / name(i)), bytes_[i]) << name(i);
  // Exactly five names means the README was skipped and no part file remained.
  EXPECT_EQ(morvel::testing::file_names(spotter()).size(), 5u) << "nothing else, no part files";
  EXPECT_TRUE(fs::exists(models_ / std::string(archive_.name))) << "the archive stays";
}

TEST_F(WakeModel, ACompleteFolderIsTakenAsItIs) {
  // Present members are not checked again, even when one is corrupt, and
  // the archive is not needed.
  fs::create_directories(spotter());
  // Member 3 is wrong on disk, yet the folder is returned unchanged.
  for (size_t i = 0; i < 5; ++i) std::ofstream(spotter() / name(i)) << (i == 3 ? "corrupt" : bytes_[i]);
  Result<fs::path> folder = unpack();
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(read(spotter() / name(3)), "corrupt");
}

TEST_F(WakeModel, APartialFolderIsCompletedFromTheArchive) {
  pack(published());
  fs::create_directories(spotter());
  std::ofstream(spotter() / name(0)) << bytes_[0];
  // A directory is not a regular file, so the folder counts as incomplete, and member 4 cannot be
  // installed over it.
  fs::create_directory(spotter() / name(4));  // a directory is no member: unpacking fails to place over it
  Result<fs::path> blocked = unpack();
  ASSERT_FALSE(blocked);
  fs::remove(spotter() / name(4));
  Result<fs::path> folder = unpack();
  ASSERT_TRUE(folder) << folder.error().text();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(read(spotter() / name(i)), bytes_[i]);
}

TEST_F(WakeModel, FailuresSayWhatWentWrongAndLeaveNoPartFiles) {
  struct Case {
    std::string what;
    std::function<std::vector<TarItem>(std::vector<TarItem>)> archive;  // from the published items
    std::string error;
    std::vector<size_t> placed;  // members in the folder afterwards
  };
  // Member 3, which the cases call tokens.txt, is items[4] of the published list.
  const std::string tokens = name(3);
  const std::vector<Case> cases = {
      {"no bpe.model", [](auto items) { items.pop_back(); return items; },
       "the wake model archive held 4 of the 5 files it should", {0, 1, 2, 3}},
      {"tokens.txt corrupted",
       [](auto items) { items[4].bytes[0] ^= 1; return items; },
       tokens + " in the wake model hashed to ", {0, 1, 2}},
      {"tokens.txt too long",
       [](auto items) { items[4].bytes += "more"; return items; },
       tokens + " is " + std::to_string(bytes_[3].size() + 4) + " bytes, expected " + std::to_string(bytes_[3].size()),
       {0, 1, 2}},
      {"tokens.txt twice and no bpe.model",
       [](auto items) { items.back() = items[4]; return items; },
       "the wake model archive held 4 of the 5 files it should", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so the listing shows only what that case placed.
    fs::remove_all(spotter());
    pack(c.archive(published()));
    Result<fs::path> folder = unpack();
    ASSERT_FALSE(folder);
    // Only the prefix is compared, because the hash message goes on with the digests.
    EXPECT_TRUE(folder.error().text().starts_with(c.error)) << folder.error().text();
    std::vector<std::string> want;
    for (size_t i : c.placed) want.push_back(name(i));
    // want is sorted, so the listing is expected in name order.
    std::ranges::sort(want);
    EXPECT_EQ(morvel::testing::file_names(spotter()), want);
  }
}

TEST_F(WakeModel, AMissingArchiveIsNamed) {
  // models_ is still empty, so the error names the built-in archive.
  Result<fs::path> folder = unpack_wake_model(models_);  // the built-in catalogue
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(),
            "sherpa-onnx-kws-zipformer-gigaspeech-3.3M-2024-01-01.tar.bz2 has not been downloaded");
  std::ofstream(models_ / std::string(archive_.name)) << "not bzip2 at all";
  Result<fs::path> junk = unpack();
  ASSERT_FALSE(junk);
  // Only a non-empty error is required, whatever the reader reports for junk.
  EXPECT_FALSE(junk.error().text().empty());
}

TEST_F(WakeModel, TwoCallersAtOnceBothGetAWholeFolder) {
  pack(published());
  // Both results start as failures, so a thread that never assigns is caught.
  std::array<Result<fs::path>, 2> results{fail("not run"), fail("not run")};
  {
    std::jthread a([&] { results[0] = unpack(); });
    std::jthread b([&] { results[1] = unpack(); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
  // Five files in all means neither caller left a part file behind.
  EXPECT_EQ(morvel::testing::file_names(spotter()).size(), 5u);
}

TEST_F(WakeModel, PartFilesOfEndedProcessesAreCleared) {
  pack(published());
  fs::create_directories(spotter());
  // A process that has ended (a child reaped here) and this one.
  const pid_t child = ::fork();
  // The child exits at once and is reaped, so its pid names an ended process.
  if (child == 0) std::_Exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = name(0) + "." + std::to_string(child) + "-0.part";
  const std::string mine = name(0) + "." + std::to_string(::getpid()) + "-999.part";
  // The part name format is member name, pid, a counter and ".part"; "notes.part" has no member
  // prefix.
  for (const std::string& f : {dead, mine, std::string("notes.part")}) std::ofstream(spotter() / f) << "x";
  ASSERT_TRUE(unpack());
  const std::vector<std::string> left = morvel::testing::file_names(spotter());
  EXPECT_EQ(std::ranges::count(left, dead), 0);
  EXPECT_EQ(std::ranges::count(left, mine), 1) << "this process's own are in use";
  EXPECT_EQ(std::ranges::count(left, std::string("notes.part")), 1) << "not one of ours";
}

}  // namespace
}  // namespace morvel::scan
