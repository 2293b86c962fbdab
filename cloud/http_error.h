// How a cloud request fails, as every caller of the HTTP client sees it, and
// the texts shown for each failure.
//
//   HttpError e = server_error_from(401, R"({"error":"invalid_token"})");
//   if (e.is_refusal(401, "invalid_token")) ... refresh the token and try once more
//   http_error_text(e);   // "the server refused: 401 invalid_token"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morvel::cloud {

struct HttpError {
  // The service answered 426: this agent is too old.
  struct UpdateRequired {
    std::optional<std::string> min_version;  // the answer's "minVersion" when it is a string
    bool operator==(const UpdateRequired&) const = default;
  };
  // Any other status from 300 to 499, or below 200.
  struct Refused {
    std::string error;                   // the answer's "error", else "unknown"
    std::optional<std::string> message;  // "message", else "error_description"
    uint16_t status = 0;
    bool operator==(const Refused&) const = default;
  };
  // A transport failure, or a status of 500 or more.
  struct Unreachable {
    std::string text;
    bool operator==(const Unreachable&) const = default;
  };
  // A 2xx answer that is not the JSON expected.
  struct Unreadable {
    std::string text;
    bool operator==(const Unreadable&) const = default;
  };
  // A text shown as it stands (the URL policy's refusal).
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };

  std::variant<UpdateRequired, Refused, Unreachable, Unreadable, Message> value;

  bool operator==(const HttpError&) const = default;

  const Refused* refused() const { return std::get_if<Refused>(&value); }
  // Whether this is a refusal with that status and error code.
  bool is_refusal(uint16_t status, std::string_view error) const;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// The error of a non-2xx answer below 500: 426 is UpdateRequired, anything
// else Refused. A body that is not a JSON object counts as one with no
// members, and a member of another JSON type as absent.
HttpError server_error_from(uint16_t status, std::string_view body);

// "Morvel needs updating to reach the server (minimum <v>)", "the server
// refused: <status> <error>", "the server could not be reached: <text>",
// "the server's answer could not be read: <text>", or the message.
std::string http_error_text(const HttpError& error);

}  // namespace morvel::cloud
