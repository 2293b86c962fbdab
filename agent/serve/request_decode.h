// Reading a request line into a `Request`: an object with "id" (an integer in
// the signed 64-bit range), "method" (text) and "params" (any value, null when
// absent), or the same as an array [id, method] or [id, method, params].
// Failures carry the decoder's class and position, which the request loop logs
// and, when it can tell the id, sends back after "unreadable request: ".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "proto/message.h"

namespace morvel::agent {

struct DecodeError {
  std::string kind;     // "Syntax", "Data" or "Eof"
  std::string message;  // without the position
  std::size_t line = 1;
  std::size_t column = 0;

  // "missing field `method` at line 1 column 8"
  std::string text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

std::expected<proto::Request, DecodeError> decode_request(std::string_view line);

}  // namespace morvel::agent
