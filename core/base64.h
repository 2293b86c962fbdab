// Base64 (RFC 4648) in its two alphabets. Decoding is strict in both: a text
// has exactly one decoding and every decoded value exactly one text, so a
// value read from outside cannot carry hidden bits or alternative spellings.
//
//   base64_encode(bytes)      standard alphabet ("+", "/"), "=" padding
//   base64url_encode(bytes)   URL-safe alphabet ("-", "_"), no padding
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel {

std::string base64_encode(std::span<const uint8_t> bytes);
// Nothing unless the text is canonical standard Base64: a multiple of four
// characters, "=" only as the one or two last characters, and zero bits
// where the padding leaves some over.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const uint8_t> bytes);
// Nothing unless the text is canonical unpadded URL-safe Base64: no "=",
// no length of the form 4n + 1, zero trailing bits.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace morvel
