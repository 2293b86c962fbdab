// Unicode text helpers over ICU, shared by the transcript clean-up here and
// the wake helper's phrase and word handling: code points in and out of
// UTF-8, full case mapping, character classes and words split at white
// space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvel::voice {

// The code points of UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Full Unicode case mapping with the root locale's rules (one character may
// become several: "ß" upper-cases to "SS"). Text that ICU refuses comes back
// as it was.
std::string lower_text(std::string_view text);
std::string upper_text(std::string_view text);

// The Alphabetic property; the numeric categories Nd, Nl and No; either.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// The runs of text between Unicode white space, in order.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace morvel::voice
