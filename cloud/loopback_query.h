// The texts of a loopback sign-in: the PKCE pair, the authorization
// request's query, and the callback's query as the browser brings it back.
//
//   auto pkce = make_pkce_pair();                                  // verifier and its S256 challenge
//   std::string q = query_text({{"response_type", "code"}, {"scope", "openid email"}});
//   auto pairs = parse_callback_query("code=abc&state=x%2By");     // {{"code","abc"},{"state","x+y"}}
//   query_value(pairs, "state");                                   // "x+y"
//
// Everything here is pure except `make_pkce_pair`, which draws random bytes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/session.h"

namespace morvel::cloud {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct PkcePair {
  std::string verifier;   // 32 random bytes, URL-safe Base64 without padding (43 characters)
  std::string challenge;  // SHA-256 of the verifier's text, encoded the same way
};

std::expected<PkcePair, AccountError> make_pkce_pair();
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// Each pair as the name as it is, "=" and the value percent-encoded (ASCII
// letters, digits, "-", ".", "_" and "~" kept), joined by "&".
std::string query_text(const QueryPairs& pairs);

// One name or value of a query: "+" is a space, "%" and two hexadecimal
// digits the byte, any other "%" stays; invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view piece);

// The pairs of a query: pieces between "&" (empty ones skipped), each split
// at its first "=" (no "=": an empty value), both sides decoded.
QueryPairs parse_callback_query(std::string_view query);

// The value of the first pair named `name`.
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view name);

}  // namespace morvel::cloud
