/*
 * Builds and reads the query texts of a loopback sign-in. make_pkce_pair encodes random bytes as
 * the verifier and hashes that text with pkce_challenge. query_text percent-encodes values for the
 * outgoing authorization request. parse_callback_query splits the returned query and passes each
 * side through form_decode, and query_value then searches the pairs in order.
 */
#include "cloud/loopback_query.h"

#include <openssl/sha.h>

#include "cloud/keys.h"
#include "cloud/url.h"
#include "core/base64.h"
#include "core/utf8.h"

namespace morvel::cloud {

std::expected<PkcePair, AccountError> make_pkce_pair() {
  auto bytes = random_key("no randomness");
  // A randomness failure comes back as a plain message error that carries the key error's text.
  if (!bytes) return std::unexpected(AccountError{AccountError::Message{bytes.error().text()}});
  PkcePair pair;
  pair.verifier = base64url_encode(bytes->bytes());
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string pkce_challenge(std::string_view verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The hash is taken over the verifier's characters, not over the random bytes they encode.
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(digest);
}

std::string query_text(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // "&" goes only between pairs, so an empty list gives an empty string.
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::string form_decode(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '+') {
      bytes += ' ';
    } else if (piece[i] == '%' && i + 2 < piece.size() && hex_digit(piece[i + 1]) >= 0 &&
               hex_digit(piece[i + 2]) >= 0) {
      // Two hex digits make one byte, e.g. "%41" gives 4 << 4 | 1 = 0x41, "A"; a "%" without two
      // digits after it is kept as it is.
      bytes += static_cast<char>(hex_digit(piece[i + 1]) << 4 | hex_digit(piece[i + 2]));
      i += 2;
    } else {
      bytes += piece[i];
    }
  }
  // Bytes are decoded first and checked as UTF-8 after, so "%c3%A9" becomes é while a lone "%ff"
  // becomes U+FFFD.
  return utf8_lossy(bytes);
}

QueryPairs parse_callback_query(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The last piece has no "&", so the rest becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // With no "=", substr(0, npos) makes the whole piece the name.
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    pairs.emplace_back(form_decode(piece.substr(0, eq)), std::move(value));
  }
  return pairs;
}

std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace morvel::cloud
