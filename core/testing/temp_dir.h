// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The names of the entries directly in `folder`, sorted; none when it cannot
// be read.
std::vector<std::string> file_names(const std::filesystem::path& folder);

// `folder` and every entry below it, each as "<path> <st_mode> <uid>:<gid>
// <size>" (the size of regular files, else 0), sorted; no link is followed.
// Two listings compare what a run left changed, made or removed there.
std::vector<std::string> tree_listing(const std::filesystem::path& folder);

}  // namespace morvel::testing
