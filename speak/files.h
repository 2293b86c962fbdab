// Whole-file reading for the helper's model, voice and dictionary files.
#pragma once

#include <string>

#include "core/error.h"

namespace morvel::speak {

// The file's bytes, in a string with at least `spare` bytes of capacity
// after them. Fails with "reading <path>: <why>".
Result<std::string> read_whole_file(const std::string& path, std::size_t spare = 0);

// `file` in `folder`; an empty folder leaves the bare file name.
std::string in_folder(const std::string& folder, std::string_view file);

}  // namespace morvel::speak
