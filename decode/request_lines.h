// The decode helper's input cut into request lines. Lines end at "\n" (one
// "\r" before it is dropped); a last line without "\n" still counts; a line
// that is not UTF-8 ends the input. A line longer than the limit is not kept:
// its bytes are passed over to its end and it comes out marked too long, to
// be answered with a failure like any request that cannot be served, so the
// request after it is read and answered as usual.
//
//   RequestLines lines;
//   std::vector<RequestLine> got;
//   while (lines.open() && (n = read(fd, buf, size)) > 0) lines.push({buf, n}, got);
//   lines.finish(got);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"

namespace morvel::decode {

struct RequestLine {
  std::string text;       // empty when too long
  bool too_long = false;  // the line went past the limit
};

class RequestLines {
 public:
  explicit RequestLines(std::size_t max_line = proto::kMaxLineBytes) : max_line_(max_line) {}

  // Appends the lines `chunk` completes.
  void push(std::string_view chunk, std::vector<RequestLine>& lines);
  // End of input: what came since the last "\n" is a last line.
  void finish(std::vector<RequestLine>& lines);
  // False once the input has ended (finish, or a line that is not UTF-8).
  bool open() const { return open_; }

 private:
  void take(std::string_view raw, bool had_newline, std::vector<RequestLine>& lines);

  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;  // inside a line that went past the limit
  bool open_ = true;
};

}  // namespace morvel::decode
