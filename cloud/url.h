// The addresses the cloud code talks to and the texts it puts in them: which
// server URLs are acceptable, the base URL of the service, the path a log line
// shows, and the percent-encoding of forms and path segments.
//
//   std::string base = cloud_base_url();            // MORVEL_CLOUD_URL, tidied, or the default
//   if (auto refused = check_server_url(base); !refused) ...
//   form_body({{"grant_type", "refresh_token"}, {"a b", "x/y"}});   // grant_type=refresh_token&a%20b=x%2Fy
//
// Everything here is pure except `cloud_base_url`, which reads the
// environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http_error.h"

namespace morvel::cloud {

// The built-in cloud service, used unless MORVEL_CLOUD_URL names another.
inline constexpr std::string_view kDefaultCloudUrl = "https://cloud.morvel.app";

// The base URL for the agent's lifetime: MORVEL_CLOUD_URL when it is set, is
// UTF-8 and still holds something once tidied (`tidy_base_url`), in that
// tidied form; otherwise the default. It is not checked here: a URL that the
// policy refuses makes every request fail before sending.
std::string cloud_base_url();

// The text without white space at either end and without trailing "/".
std::string tidy_base_url(std::string_view url);

// Accepts any "https://" URL, and a "http://" URL only when its host is
// exactly 127.0.0.1, localhost or [::1] and it names no user: otherwise a
// Message "<url> is not HTTPS, and plain HTTP is only allowed to this
// computer". Case-sensitive throughout.
HttpResult<void> check_server_url(std::string_view url);

// The path a log line shows: no scheme or host, no query.
std::string url_path(std::string_view url);

// ASCII letters, digits, "-", ".", "_" and "~" as they are, every other byte
// as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// name=value pairs, each side percent-encoded, joined by "&" in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// An id made into exactly one path segment, percent-encoded (a UUID stays as
// it is). "", "." and "..", and any id holding "/" or "\", would name
// another path (on a server that decodes before it routes) and are refused
// with the Message "<id> is not a device id".
HttpResult<std::string> path_segment(std::string_view id);

}  // namespace morvel::cloud
