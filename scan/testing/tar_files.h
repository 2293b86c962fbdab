// Compressed tar archives made by the real tar program for tests, from
// entries given as a path inside the archive and its bytes, in that order.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/run_tool.h"
#include "core/testing/temp_dir.h"

namespace morvel::scan::testing {

struct TarItem {
  std::string path;  // inside the archive; folders are made as needed
  std::string bytes;
};

// Writes `archive` with the items in order, through "zstd" or "bzip2".
inline Result<void> make_tar(const std::filesystem::path& archive, const std::string& compressor,
                             const std::vector<TarItem>& items) {
  morvel::testing::TempDir staging;
  std::vector<std::string> argv{"/usr/bin/tar", "--create", "--file", archive.string(),
                                "--use-compress-program", compressor, "--directory", staging.path().string()};
  for (const TarItem& item : items) {
    const std::filesystem::path file = staging.path() / item.path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << item.bytes;
    argv.push_back(item.path);
  }
  return morvel::testing::run_tool(std::move(argv));
}

}  // namespace morvel::scan::testing
