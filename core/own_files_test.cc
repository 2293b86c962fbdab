#include "core/own_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.h"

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

}  // namespace
}  // namespace morvel
