/*
 * Writes a tree of small files and counts them with nothing but readdir and lstat, the cost any
 * walker of the tree must pay.
 */
#include "bench/synthetic_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string_view>

namespace morvel::bench {

void make_photo_tree(const std::filesystem::path& root, int64_t files) {
  // The tree has 1,000 folders, so a million files gives 1,000 per folder; below 1,000 files each
  // folder holds one and only that many folders are made.
  const int64_t per_folder = std::max<int64_t>(1, files / 1000);
  int64_t made = 0;
  for (int a = 0; a < 10 && made < files; ++a)
    for (int b = 0; b < 100 && made < files; ++b) {
      const auto folder = root / ("year-" + std::to_string(2000 + a)) / ("event-" + std::to_string(b));
      std::filesystem::create_directories(folder);
      for (int64_t i = 0; i < per_folder && made < files; ++i, ++made)
        std::ofstream(folder / ("IMG_" + std::to_string(10000 + i) + ".jpg")) << i;
    }
}

int64_t bare_lstat_walk(const std::string& dir) {
  int64_t files = 0;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as zero files.
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    // Only entries reported as directories are descended into; anything else, symlinks included,
    // is lstat'ed and counted when lstat succeeds.
    if (e->d_type == DT_DIR) {
      files += bare_lstat_walk(path);
    } else {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) ++files;
    }
  }
  ::closedir(d);
  return files;
}

}  // namespace morvel::bench
