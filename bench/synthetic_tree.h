// A large photo library on disk for the walk benchmarks, and the floor any
// walk of it is measured against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvel::bench {

// `files` small ".jpg" files spread over 10 folders of 100 folders each.
void make_photo_tree(const std::filesystem::path& root, int64_t files);

// The floor: every entry listed, every file lstat'ed, nothing else. Answers
// how many files it saw.
int64_t bare_lstat_walk(const std::string& dir);

}  // namespace morvel::bench
