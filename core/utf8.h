// UTF-8 helpers shared by the modules that take bytes from outside (process
// arguments, log lines, files) and must hand on valid text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvel {

bool is_valid_utf8(std::string_view bytes);

// One step of decoding: the code point that starts at a byte offset and how
// many bytes it takes. An ill-formed sequence (overlong form, surrogate,
// value past U+10FFFF, stray or missing continuation byte) gives U+FFFD,
// `valid` false, and the length of its maximal ill-formed subpart, so a loop
// that steps by `length` never stalls and never swallows the good text that
// follows.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
  bool valid = false;
};
// Expects `at` < text.size().
Utf8Char decode_utf8_at(std::string_view text, size_t at);

// The code point at `at`, moving `at` past it; U+FFFD for an ill-formed
// sequence. Expects `at` < text.size().
char32_t next_code_point(std::string_view text, size_t& at);

// The code points of the text, each ill-formed subpart as one U+FFFD.
std::u32string decode_utf8(std::string_view text);

// Appends the code point as UTF-8. A surrogate or a value past U+10FFFF has
// no UTF-8 form and appends nothing.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// The bytes as text, each invalid sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// Whether the code point is Unicode White_Space.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. Expects valid UTF-8;
// invalid bytes count as non-space.
std::string_view trim_unicode_space(std::string_view text);
// The text without the Unicode white space at its start.
std::string_view trim_leading_unicode_space(std::string_view text);

// The runs of text between Unicode white space, in order; never an empty
// word. Ill-formed bytes belong to words, never separate them.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// The text with A-Z lowered and every other byte kept: for words and ids of
// the system's own vocabulary, never for what people write.
std::string ascii_lower(std::string_view text);

}  // namespace morvel
