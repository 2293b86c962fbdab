// Random bytes from the system's entropy call, for keys, nonces and ids.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"

namespace morvel::vault {

// Fills `out`; on failure the error is `what`, ": " and the system's text
// (only the system's text when `what` is empty).
Result<void> fill_random(std::span<uint8_t> out, std::string_view what = "no randomness");

}  // namespace morvel::vault
