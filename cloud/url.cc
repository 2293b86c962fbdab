/*
 * Checks and shapes the URLs the cloud code sends to. check_server_url allows any https URL and
 * plain http only to a loopback host, cutting the authority out of the URL and comparing its host
 * exactly. cloud_base_url reads the environment and tidies the value with tidy_base_url, falling
 * back to the built-in address. percent_encode underlies both form_body and path_segment, and
 * path_segment first refuses ids that would not stay one path segment.
 */
#include "cloud/url.h"

#include <cstdlib>

#include "core/utf8.h"

namespace morvel::cloud {
namespace {

// The RFC 3986 unreserved set: only these bytes pass percent_encode untouched.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every refused case gets this same text, so tests can compare it exactly.
HttpError policy_refusal(std::string_view url) {
  return {HttpError::Message{std::string(url) + " is not HTTPS, and plain HTTP is only allowed to this computer"}};
}

}  // namespace

std::string tidy_base_url(std::string_view url) {
  // Unicode-aware trimming also removes spaces such as the no-break space, not only ASCII white
  // space.
  std::string_view trimmed = trim_unicode_space(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string cloud_base_url() {
  const char* value = std::getenv("MORVEL_CLOUD_URL");
  // A value that is not valid UTF-8 is ignored whole, falling back to the default instead of being
  // trimmed.
  if (value && is_valid_utf8(value)) {
    std::string url = tidy_base_url(value);
    // A value that tidies to nothing, such as "///" or only spaces, also falls back.
    if (!url.empty()) return url;
  }
  return std::string(kDefaultCloudUrl);
}

HttpResult<void> check_server_url(std::string_view url) {
  constexpr std::string_view kHttps = "https://", kHttp = "http://";
  if (url.starts_with(kHttps)) return {};
  if (!url.starts_with(kHttp)) return std::unexpected(policy_refusal(url));
  std::string_view authority = url.substr(kHttp.size());
  authority = authority.substr(0, authority.find('/'));
  // "http://localhost:1@elsewhere" names a user "localhost" on another host:
  // no user is ever sent in plain text, so no "@" passes.
  if (authority.find('@') != std::string_view::npos) return std::unexpected(policy_refusal(url));
  std::string_view host;
  if (authority.starts_with('[')) {
    // A bracketed IPv6 host keeps its brackets so it can equal "[::1]"; a missing "]" refuses.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(policy_refusal(url));
    host = authority.substr(0, close + 1);
  } else {
    // The host runs up to the port colon, so "localhost:8080" gives "localhost".
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  return std::unexpected(policy_refusal(url));
}

std::string url_path(std::string_view url) {
  // Text without "://" is taken as host and path already, so "/v1/x?y" gives "/v1/x".
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t slash = url.find('/');
  // No slash after the host means the root path, even when a query follows.
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  return std::string(path.substr(0, path.find('?')));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble then low: a space (0x20) gives "%20", a "/" (0x2F) gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // "&" goes only between pairs, so an empty list gives an empty body.
    if (!out.empty()) out += '&';
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

HttpResult<std::string> path_segment(std::string_view id) {
  // Only the exact ids "." and ".." are refused, so names such as "..." or "a.b" pass.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(HttpError{HttpError::Message{std::string(id) + " is not a device id"}});
  }
  return percent_encode(id);
}

}  // namespace morvel::cloud
