// Reading a whole file for the wake helper's model and keyword files, with
// the system's words when it cannot be read.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace morvel::wake {

// The file's bytes; an error "reading <path>" whose cause is the system's
// text ("No such file or directory").
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace morvel::wake
