#include "core/own_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Only what lies below the root is looked at: a relative path that would
// lead out of it, by ".." or by starting from the file system's root, is
// refused whatever it leads to, even a file of this account's.
TEST(OwnFiles, OnlyWhatLiesBelowTheRootIsLookedAt) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "models", outside = dir.path() / "outside.onnx";
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all);
  for (const fs::path& file : {root / "model.onnx", outside}) {
    std::ofstream(file) << "model";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
  struct Row {
    fs::path relative;
    std::string outcome;  // "present", "absent", or the error
  };
  const Row rows[] = {
      {"model.onnx", "present"},
      {"./model.onnx", "present"},
      {"missing.onnx", "absent"},
      {"../outside.onnx", "../outside.onnx: it leads out of " + root.string()},
      {outside, outside.string() + ": it leads out of " + root.string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    Result<bool> found = own_file_below(root, row.relative);
    EXPECT_EQ(found ? (*found ? "present" : "absent") : found.error().text(), row.outcome);
  }
}

// Under a umask of 002 the account's files and folders are group-writable.
// When the group is the account's private one (no other account in it) that
// is still the account's alone; a group that others share, or a mode that
// lets every account write, is not.
TEST(OwnFiles, OnlyTheAccountsPrivateGroupMayWriteBesideIt) {
  namespace pt = platform::testing;
  const std::optional<gid_t> own_group = pt::private_group_of_this_account();
  if (!own_group) GTEST_SKIP() << "this account has no private group";
  const fs::perms group_writable_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read;
  const fs::perms group_folder = fs::perms::set_gid | fs::perms::owner_all | fs::perms::group_all |
                                 fs::perms::others_read | fs::perms::others_exec;
  struct Row {
    const char* name;
    bool folder;          // the folder's mode and group are set, else the model's
    fs::perms mode;
    bool shared_group;    // a group other accounts are in, else the private one
    const char* outcome;  // "present", or why the changed entry is refused
  };
  const Row rows[] = {
      {"a model its private group can write", false, group_writable_file, false, "present"},
      {"a folder its private group can write, setgid", true, group_folder, false, "present"},
      {"a model a shared group can write", false, group_writable_file, true, "other accounts can write to it"},
      {"a folder a shared group can write", true, group_folder, true, "other accounts can write to it"},
      {"a model every account can write", false, group_writable_file | fs::perms::others_write, false,
       "other accounts can write to it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.shared_group && ::geteuid() != 0) continue;  // only root can give a file to a group it is not in
    testing::TempDir dir;
    const fs::path root = dir.path() / "models", model = root / "model.onnx";
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all);
    std::ofstream(model) << "model";
    fs::permissions(model, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path changed = row.folder ? root : model;
    ASSERT_EQ(::chown(changed.c_str(), static_cast<uid_t>(-1), row.shared_group ? pt::kSharedGroup : *own_group), 0);
    fs::permissions(changed, row.mode);
    Result<bool> found = own_file_below(root, "model.onnx");
    EXPECT_EQ(found ? (*found ? "present" : "absent") : found.error().text(),
              row.outcome == std::string("present") ? row.outcome : changed.string() + ": " + row.outcome);
  }
}

}  // namespace
}  // namespace morvel
