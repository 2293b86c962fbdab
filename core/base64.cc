/*
 * Base64 in the standard and URL-safe alphabets. Encoding packs each three bytes into 24 bits and
 * emits four 6-bit characters; a one- or two-byte tail gives two or three characters, padded with
 * "=" only in the standard form. Both decoders share one routine that takes unpadded text:
 * base64_decode requires a length divisible by four and strips up to two "=", while
 * base64url_decode takes text as it is, so any "=" fails. Decoding refuses characters outside the
 * alphabet and nonzero leftover bits.
 */
#include "core/base64.h"

namespace morvel {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: five bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // For example "Man" (0x4D, 0x61, 0x6E) gives v = 0x4D616E, split into 19, 22, 5, 46: "TWFu".
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives 2 characters and two give 3; padding makes up the remaining 3 - rest.
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Letters and digits are shared by both alphabets; only values 62 and 63 differ, so the caller
// passes those characters.
int value_of(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

// Decodes unpadded text; the caller has stripped the padding it allows.
std::optional<std::vector<uint8_t>> decode(std::string_view in, char c62, char c63) {
  // One leftover character holds only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (char c : in) {
    int v = value_of(c, c62, c63);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      // After each byte only the low held bits are kept, so bits never needs more than 14 bits.
      out.push_back(static_cast<uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // Bits left over past the last whole byte must be zero.
  if (bits != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // The padded form must be whole groups of four characters.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), '+', '/');
}

std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  // No length rule here: tails of 2 or 3 characters are valid unpadded, and a tail of 1 fails
  // inside decode.
  return decode(text, '-', '_');
}

}  // namespace morvel
