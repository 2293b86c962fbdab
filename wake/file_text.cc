/*
 * Reads a whole file, adding a "reading <path>" context to any failure.
 */
#include "wake/file_text.h"

#include "core/bytes.h"

namespace morvel::wake {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  return with_context(read_whole_file(path), "reading " + path.string());
}

}  // namespace morvel::wake
