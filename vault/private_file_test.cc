/*
 * Tests the owner-only file helpers from outside. Each case builds its files in a fresh TempDir,
 * calls one helper and checks three things: the mode through lstat, the bytes, and the folder
 * listing, so a leftover temporary file or a changed neighbour fails the test. Umasks are set
 * around the calls to show that modes are set outright rather than left to the umask. Symbolic
 * links, other accounts' folders and NUL bytes show what is refused and left untouched. Rows that
 * hand something to another account need root and are skipped without it.
 */
#include "vault/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"
#include "vault/test_support.h"

namespace morvel::vault {
namespace {

using morvel::testing::TempDir;
using testing::mode_of;
using testing::read_bytes;
using testing::write_bytes;

// Holds a zero byte and bytes above 0x7f, so a write or read that stopped at NUL or treated the
// bytes as text would not give the same vector back.
const std::vector<uint8_t> kSecret{0, 1, 2, 0xff, 0x80};

// Nothing but the named entries is in the folder: no temporary file stays.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Keeps only the last name of each entry and sorts them, so comparisons do not depend on the
  // order the directory returns.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// With umask 0 nothing is taken from a requested mode, so a file that comes out 0600 shows the
// helper asked for 0600 itself and did not rely on the umask.
class UmaskZero : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(0); }
  void TearDown() override { ::umask(old_); }
  mode_t old_;
  TempDir dir;
};

TEST_F(UmaskZero, NewFileIsOwnerOnly) {
  std::string path = dir.file("a.secret");
  ASSERT_TRUE(write_private_file(path, kSecret));
  EXPECT_EQ(read_bytes(path), kSecret);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.secret"});
}

TEST_F(UmaskZero, ReplacedFileLosesLooserPermissions) {
  std::string path = dir.file("a.secret");
  // The earlier file is 100 bytes and the new one 5, so reading back exactly kSecret also shows
  // nothing of the old contents is left.
  write_bytes(path, std::vector<uint8_t>(100, 7));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(path, kSecret));
  EXPECT_EQ(read_bytes(path), kSecret);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.secret"});
}

TEST(PrivateFile, StrictUmaskStillGivesTheOwnerReadAndWrite) {
  TempDir dir;
  // Umask 0277 clears the owner's write bit, so a file whose mode came through the umask would be
  // 0400; 0600 here shows the mode is set afterwards.
  mode_t old = ::umask(0277);
  auto written = write_private_file(dir.file("k"), kSecret);
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(dir.file("k")), 0600u);
}

// Whatever the umask takes away or leaves, every folder made is the owner's
// alone and usable by the owner; one already there keeps its mode.
TEST(PrivateFile, NewFoldersAreExactlyOwnerOnlyWhateverTheUmask) {
  // Under 0277, a folder made 0777 through the umask would come out 0500, with no owner write, and
  // the next level down could not be made inside it.
  for (mode_t mask : {0000, 0022, 0277}) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::filesystem::path deep = dir.path() / "a" / "b" / "c";
    const mode_t old = ::umask(mask);
    auto made = create_private_folders(deep);
    ::umask(old);
    ASSERT_TRUE(made) << made.error().text();
    for (const auto& folder : {dir.path() / "a", dir.path() / "a" / "b", deep})
      EXPECT_EQ(mode_of(folder.string()), 0700u) << folder << " under umask " << std::oct << mask;
    EXPECT_EQ(mode_of(dir.path().string()), 0755u);
    // A second call over folders that all exist must succeed, not fail with an exists error.
    EXPECT_TRUE(create_private_folders(deep)) << "made already: nothing to do";
  }
}

// A folder the person names for the agent's files (a cache, the logs) may be
// theirs, holding other things and read by others: it is used as it is, its
// mode and contents unchanged. One that another account owns or can write
// (a group others share, a sticky folder all can write) is refused, named,
// and left exactly as it was; nothing of it is removed. Only a folder that
// is not there is made, owner-only.
TEST(PrivateFile, AFolderThePersonNamesIsUsedAsItIsOrRefused) {
  namespace fs = std::filesystem;
  namespace pt = platform::testing;
  struct Row {
    const char* name;
    bool needs_root;  // to give something away
    std::function<fs::path(const fs::path& folder, const fs::path& elsewhere)> setup;  // gives the path named
    std::string why;  // after "<path>: " when refused; empty when used
  };
  // Sets the folder's mode, then optionally gives it away; when the give step fails it returns an
  // empty path, which the loop takes as a row to skip.
  const auto with_mode = [](fs::perms mode, std::function<bool(const fs::path&)> give = nullptr) {
    return [mode, give](const fs::path& folder, const fs::path&) {
      fs::permissions(folder, mode);
      if (give && !give(folder)) return fs::path();
      return folder;
    };
  };
  // Setgid plus read, write and search for owner and group; the group can write, so the row is
  // accepted only when that group is the account's private group.
  const fs::perms group_folder = fs::perms::set_gid | fs::perms::owner_all | fs::perms::group_all |
                                 fs::perms::others_read | fs::perms::others_exec;
  const std::optional<gid_t> private_group = pt::private_group_of_this_account();
  const Row rows[] = {
      {"a folder others can read", false,
       with_mode(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                 fs::perms::others_exec),
       ""},
      {"a group folder of the account's private group", true,
       with_mode(group_folder,
                 [&](const fs::path& f) { return private_group && ::lchown(f.c_str(), -1, *private_group) == 0; }),
       ""},
      {"a link of the account's to a folder of its own", false,
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directory_symlink(folder, elsewhere / "link");
         return elsewhere / "link";
       },
       ""},
      {"a group folder other accounts share", true, with_mode(group_folder, pt::give_to_a_shared_group),
       "other accounts can write to it"},
      {"a sticky folder all can write", false, with_mode(fs::perms::all | fs::perms::sticky_bit),
       "other accounts can write to it"},
      {"another account's folder holding its photos", true,
       with_mode(fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                 pt::give_to_another_account),
       "it belongs to another account (uid 65534)"},
      {"another account's link to a folder of the account's", true,
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directory_symlink(folder, elsewhere / "link");
         if (!pt::give_to_another_account(elsewhere / "link")) return fs::path();
         return elsewhere / "link";
       },
       "it belongs to another account (uid 65534)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path folder = dir.path() / "Pictures", elsewhere = dir.path() / "elsewhere";
    fs::create_directories(folder / "sub");
    fs::create_directory(elsewhere);
    write_bytes((folder / "photo.jpg").string(), kSecret);
    write_bytes((folder / "sub" / "album.jpg").string(), kSecret);
    // Under root a file deep inside belongs to another account, so a helper that chowned or
    // removed contents would show in the listing compared below.
    if (row.needs_root) pt::give_to_another_account(folder / "sub" / "album.jpg");
    const fs::path named = row.setup(folder, elsewhere);
    if (named.empty()) continue;  // this account has no private group
    // Snapshot of the whole tree; it must be identical after use_own_folder whether the folder is
    // used or refused.
    const std::vector<std::string> before = morvel::testing::tree_listing(dir.path());
    Result<void> used;
    {
      pt::PermissionBitsApply as_an_ordinary_account;
      used = use_own_folder(named);
    }
    if (row.why.empty())
      EXPECT_TRUE(used) << used.error().text();
    else
      EXPECT_EQ(used ? "used" : used.error().text(), named.string() + ": " + row.why);
    EXPECT_EQ(morvel::testing::tree_listing(dir.path()), before) << "the folder named, or what it holds, was changed";
  }
  // Two missing levels under umask 0: both data and data/cache must come out exactly 0700.
  TempDir dir;
  const fs::path fresh = dir.path() / "data" / "cache";
  const mode_t old = ::umask(0);
  ASSERT_TRUE(use_own_folder(fresh));
  ::umask(old);
  EXPECT_EQ(mode_of(fresh.string()), 0700u);
  EXPECT_EQ(mode_of((dir.path() / "data").string()), 0700u);
}

TEST(PrivateFile, SymbolicLinkIsReplacedNotFollowed) {
  TempDir dir;
  std::string target = dir.file("elsewhere");
  write_bytes(target, {9, 9});
  ASSERT_EQ(::symlink(target.c_str(), dir.file("a.secret").c_str()), 0);
  ASSERT_TRUE(write_private_file(dir.file("a.secret"), kSecret));
  // The link's target keeps its two bytes, so the write went to a new file that replaced the link
  // and did not follow it.
  EXPECT_EQ(read_bytes(target), (std::vector<uint8_t>{9, 9}));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("a.secret")));
  EXPECT_EQ(read_bytes(dir.file("a.secret")), kSecret);
}

TEST(PrivateFile, FailuresNameThePathAndLeaveNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "taken");
  std::filesystem::create_directory(dir.path() / "taken" / "inside");
  write_bytes(dir.file("plain"), {1});
  struct Case {
    std::string path;
    std::string cause;
  };
  // A folder at the path, a parent that is a plain file, and a missing parent; each fails, and the
  // listings afterwards show no temporary file was left behind.
  const Case cases[] = {
      {dir.file("taken"), "Is a directory"},
      {dir.file("plain") + "/x.secret", "Not a directory"},
      {dir.file("missing") + "/x.secret", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = write_private_file(c.path, kSecret);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), "writing " + c.path + ": " + c.cause);
  }
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"plain", "taken"}));
  EXPECT_EQ(listing(dir.path() / "taken"), std::vector<std::string>{"inside"});
}

// The system reads a path up to its first NUL byte: the file or folder named
// by the part before it must be left alone, not made or changed.
TEST(PrivateFile, APathHoldingANulByteIsRefusedAndNamesNothingElse) {
  TempDir dir;
  const std::string cut = dir.file("a");
  // Built with an explicit length of 8 so the NUL and ".secret" stay in the string; a plain
  // literal would end at the NUL.
  const std::string path = cut + std::string("\0.secret", 8);
  const std::string refused = "the path holds a NUL byte";
  EXPECT_EQ(create_private_file(path).error().text(), refused);
  EXPECT_EQ(open_private_file(path, O_RDWR | O_CREAT).error().text(), refused);
  EXPECT_EQ(create_private_folders(path).error().text(), refused);
  EXPECT_EQ(write_private_file(path, kSecret).error().text(), "writing " + path + ": " + refused);
  // Nothing named "a" was made, so no helper passed the cut-off path to the system.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
  // Nor is an existing file of that shorter name narrowed.
  write_bytes(cut, {1});
  ::chmod(cut.c_str(), 0644);
  // Takes no error to check, so the unchanged 0644 mode is the only sign the shorter name was left
  // alone.
  restrict_file_to_owner(path);
  EXPECT_EQ(mode_of(cut), 0644u);
}

TEST(PrivateFile, NewFileNeverReplacesOne) {
  TempDir dir;
  std::string path = dir.file("library.key");
  ASSERT_TRUE(write_new_private_file(path, kSecret));
  EXPECT_EQ(mode_of(path), 0600u);
  auto again = write_new_private_file(path, std::vector<uint8_t>{5, 5});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "writing " + path + ": File exists");
  EXPECT_EQ(read_bytes(path), kSecret);
  // Not even a dangling link is written through.
  std::string link = dir.file("link.key");
  // The link points at a name that does not exist, so only an exclusive create that refuses links
  // stops the file from being made at "nowhere".
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(write_new_private_file(link, kSecret));
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"library.key", "link.key"}));
}

TEST(PrivateFile, ReadWholeFileTellsMissingApart) {
  TempDir dir;
  // A missing file is a successful empty optional, not an error, which lets callers tell "no
  // secret yet" from a read failure.
  EXPECT_EQ(read_whole_file(dir.file("none")).value(), std::nullopt);
  auto folder = read_whole_file(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "Is a directory");
  std::vector<uint8_t> big(10000, 3);
  write_bytes(dir.file("big"), big);
  // 10000 bytes, read back whole and equal, shows the whole file is returned and not only its
  // first part.
  EXPECT_EQ(read_whole_file(dir.file("big")).value(), big);
}

}  // namespace
}  // namespace morvel::vault
