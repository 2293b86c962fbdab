// Unicode text helpers over ICU, shared by the transcript clean-up here and
// the wake helper's phrase and word handling: code points in and out of
// UTF-8, full case mapping, character classes and words split at white
// space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace morvel::voice {

// Code points in and out of UTF-8 and words split at white space come from
// core, so that every module reads ill-formed text the same way.
using morvel::append_utf8;
using morvel::decode_utf8;
using morvel::encode_utf8;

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
inline std::vector<std::string_view> split_words(std::string_view text) { return split_unicode_words(text); }

}  // namespace morvel::voice
