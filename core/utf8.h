// UTF-8 helpers shared by the modules that take bytes from outside (process
// arguments, log lines, files) and must hand on valid text.
#pragma once

#include <string>
#include <string_view>

namespace morvel {

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each invalid sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// Whether the code point is Unicode White_Space.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. Expects valid UTF-8;
// invalid bytes count as non-space.
std::string_view trim_unicode_space(std::string_view text);

// The text with A-Z lowered and every other byte kept: for words and ids of
// the system's own vocabulary, never for what people write.
std::string ascii_lower(std::string_view text);

}  // namespace morvel
