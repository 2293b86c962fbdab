#include "vault/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"
#include "vault/test_support.h"

namespace morvel::vault {
namespace {

using morvel::testing::TempDir;
using testing::mode_of;
using testing::read_bytes;
using testing::write_bytes;

const std::vector<uint8_t> kSecret{0, 1, 2, 0xff, 0x80};

// Nothing but the named entries is in the folder: no temporary file stays.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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
  write_bytes(path, std::vector<uint8_t>(100, 7));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(path, kSecret));
  EXPECT_EQ(read_bytes(path), kSecret);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.secret"});
}

TEST(PrivateFile, StrictUmaskStillGivesTheOwnerReadAndWrite) {
  TempDir dir;
  mode_t old = ::umask(0277);
  auto written = write_private_file(dir.file("k"), kSecret);
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(dir.file("k")), 0600u);
}

// Whatever the umask takes away or leaves, every folder made is the owner's
// alone and usable by the owner; one already there keeps its mode.
TEST(PrivateFile, NewFoldersAreExactlyOwnerOnlyWhateverTheUmask) {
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
    EXPECT_TRUE(create_private_folders(deep)) << "made already: nothing to do";
  }
}

// A tree an earlier start left open is closed, folders and files at every
// depth; what its links lead to is not the tree's, and keeps its mode.
TEST(PrivateFile, ATreeIsClosedWithoutFollowingItsLinks) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path tree = dir.path() / "models", outside = dir.path() / "outside";
  fs::create_directories(tree / "runtime");
  fs::create_directories(outside);
  for (const fs::path& file : {tree / "face.onnx", tree / "runtime" / "lib.so", outside / "file"})
    write_bytes(file.string(), kSecret);
  fs::create_symlink(outside, tree / "linked-folder");
  fs::create_symlink(outside / "file", tree / "runtime" / "linked-file");
  for (const fs::path& p : {tree, tree / "runtime", outside}) ::chmod(p.c_str(), 0777);
  for (const fs::path& p : {tree / "face.onnx", tree / "runtime" / "lib.so", outside / "file"}) ::chmod(p.c_str(), 0666);

  restrict_tree_to_owner(tree);
  for (const fs::path& p : {tree, tree / "runtime"}) EXPECT_EQ(mode_of(p.string()), 0700u) << p;
  for (const fs::path& p : {tree / "face.onnx", tree / "runtime" / "lib.so"}) EXPECT_EQ(mode_of(p.string()), 0600u) << p;
  EXPECT_EQ(mode_of(outside.string()), 0777u);
  EXPECT_EQ(mode_of((outside / "file").string()), 0666u);
  restrict_tree_to_owner(dir.path() / "missing");  // nothing there: nothing to do
}

// What another account put in the models folder while it was open (a
// runtime folder of its own, a link to one, a model) would be run as this
// account: narrowing the tree removes it, as an ordinary account can, and
// says so; what cannot be removed is said too and stays out of use.
TEST(PrivateFile, NarrowingATreeKeepsNothingAnotherAccountPutThere) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path tree = dir.path() / "models", outside = dir.path() / "outside";
  fs::create_directories(tree / "runtime");
  fs::create_directories(tree / "sealed");
  fs::create_directories(outside);
  for (const fs::path& file : {tree / "runtime" / "lib.so", tree / "planted.onnx", tree / "sealed" / "held.onnx",
                               tree / "own.onnx"})
    write_bytes(file.string(), kSecret);
  fs::create_symlink(outside, tree / "linked-runtime");
  for (const fs::path& p : {tree, tree / "runtime"}) ::chmod(p.c_str(), 0777);
  ::chmod((tree / "sealed").c_str(), 0755);  // its owner alone may empty it
  for (const fs::path& p : {tree / "runtime" / "lib.so", tree / "runtime", tree / "linked-runtime",
                            tree / "planted.onnx", tree / "sealed" / "held.onnx", tree / "sealed"})
    if (!platform::testing::give_to_another_account(p)) GTEST_SKIP() << platform::testing::kOnlyRootGives;

  testing::LogCapture log;
  {
    platform::testing::PermissionBitsApply as_an_ordinary_account;
    ASSERT_TRUE(as_an_ordinary_account.applied());
    restrict_tree_to_owner(tree);
  }
  EXPECT_EQ(listing(tree), (std::vector<std::string>{"own.onnx", "sealed"}));
  EXPECT_TRUE(fs::exists(outside));  // the link went, not what it led to
  EXPECT_EQ(mode_of(tree.string()), 0700u);
  std::vector<std::string> removed, stayed;
  for (const auto& e : log.events()) {
    EXPECT_EQ(testing::field(e, "owner"), "65534") << e.message;
    const std::string path = testing::field(e, "path");
    if (e.message == "removed what another account put in a folder of the agent's") removed.push_back(path);
    if (e.message.starts_with("another account put something in a folder of the agent's and it could not be removed"))
      stayed.push_back(path);
  }
  std::sort(removed.begin(), removed.end());
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  EXPECT_EQ(removed, (std::vector<std::string>{quoted(tree / "linked-runtime"), quoted(tree / "planted.onnx"),
                                               quoted(tree / "runtime")}));
  EXPECT_EQ(stayed, std::vector<std::string>{quoted(tree / "sealed")});
}

TEST(PrivateFile, SymbolicLinkIsReplacedNotFollowed) {
  TempDir dir;
  std::string target = dir.file("elsewhere");
  write_bytes(target, {9, 9});
  ASSERT_EQ(::symlink(target.c_str(), dir.file("a.secret").c_str()), 0);
  ASSERT_TRUE(write_private_file(dir.file("a.secret"), kSecret));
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
  const std::string path = cut + std::string("\0.secret", 8);
  const std::string refused = "the path holds a NUL byte";
  EXPECT_EQ(create_private_file(path).error().text(), refused);
  EXPECT_EQ(open_private_file(path, O_RDWR | O_CREAT).error().text(), refused);
  EXPECT_EQ(create_private_folders(path).error().text(), refused);
  EXPECT_EQ(write_private_file(path, kSecret).error().text(), "writing " + path + ": " + refused);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
  // Nor is an existing file of that shorter name narrowed.
  write_bytes(cut, {1});
  ::chmod(cut.c_str(), 0644);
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
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(write_new_private_file(link, kSecret));
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"library.key", "link.key"}));
}

TEST(PrivateFile, ReadWholeFileTellsMissingApart) {
  TempDir dir;
  EXPECT_EQ(read_whole_file(dir.file("none")).value(), std::nullopt);
  auto folder = read_whole_file(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "Is a directory");
  std::vector<uint8_t> big(10000, 3);
  write_bytes(dir.file("big"), big);
  EXPECT_EQ(read_whole_file(dir.file("big")).value(), big);
}

}  // namespace
}  // namespace morvel::vault
