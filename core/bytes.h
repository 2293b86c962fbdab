// Small byte helpers shared by modules: lower-case hexadecimal text, and
// writing a whole buffer to a file descriptor.
#pragma once

#include <cstdint>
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

}  // namespace morvel
