// A client's request as the agent reads it: one parse of the line, the
// request decoded from it in either of its two forms, and, for a line that
// is no request, what the request loop logs and answers.
//
//   RequestRead read = read_request(line);
//   if (read.request) answer(*read.request);
//   else if (read.failure.reply_id) reply(*read.failure.reply_id, read.request.error().text());
//
// An object {"id": ..., "method": ..., "params": ...} (other keys skipped) or
// an array [id, method] or [id, method, params] is a request; "id" must be an
// integer in the signed 64-bit range. The failures read as the decoder a
// client may know from elsewhere words them: "missing field `method` at line
// 1 column 8", "invalid type: string \"7\", expected i64 at line 1 column 9".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "proto/message.h"

namespace morvel::proto {

// A client's request: "id" (signed 64-bit), "method" and "params" (null when
// absent).
struct Request {
  int64_t id = 0;
  std::string method;
  Json params;  // null when the request had none
};

// The value as a request id: an integer in the signed 64-bit range.
std::optional<int64_t> request_id(const Json& value);

// How the decoder stopped on a line that is no request.
struct RequestFailure {
  std::string kind = "Data";  // "Syntax", "Data" or "Eof"
  std::size_t line = 1;
  std::size_t column = 0;
  // The line's integer "id", when it is an object that has one: the id to
  // answer "unreadable request: ..." with. Without it nothing is answered.
  std::optional<int64_t> reply_id;
};

struct RequestRead {
  // The request, or "unreadable request" with the decoder's failure as cause.
  Result<Request> request;
  RequestFailure failure;  // meaningful only when `request` failed
  // The role the line declares when its method is "client" and its params
  // hold a text "role", whether or not it is otherwise a request.
  std::optional<std::string> declared_role;
};

// What a key given twice in the object means: a failure ("duplicate field
// `id`"), or the last value counts, as it does inside "params".
enum class RepeatedKeys { Refused, LastWins };

// Reads one line, parsing it once.
RequestRead read_request(std::string_view line, RepeatedKeys repeated = RepeatedKeys::Refused);

}  // namespace morvel::proto
