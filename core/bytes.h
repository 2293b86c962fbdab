// Small byte helpers shared by modules: lower-case hexadecimal text,
// writing a whole buffer to a file descriptor, and reading a whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morvel {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);

// Writes every byte, going on after partial writes and interrupted calls; the
// cause of a failure is the system's error text.
Result<void> write_all(int fd, std::string_view bytes);

// Every byte of the file at `path`; the error is the system's text ("No
// such file or directory", "Is a directory").
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace morvel
