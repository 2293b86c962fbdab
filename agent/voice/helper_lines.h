// The lines of a helper's output pipe, read through an 8192-byte buffer: the
// one reading loop under both the event reader and the standard-error
// re-logger.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "core/fd.h"

namespace morvel::agent {

struct HelperLine {
  std::string text;       // without "\n" and one "\r" before it; at most the limit
  bool too_long = false;  // the line went on past the limit: `text` is its start
};

class HelperLines {
 public:
  // Lines longer than `limit` bytes are not kept whole: their first `limit`
  // bytes come with `too_long` set and the rest is dropped as it is read.
  HelperLines(OwnedFd pipe, std::size_t limit) : pipe_(std::move(pipe)), limit_(limit) {}

  // The next line (a last one without "\n" included); none at the end of the
  // stream or after a read error, when the pipe is closed.
  std::optional<HelperLine> next();
  // Stops reading and closes the pipe.
  void close() { pipe_.reset(); }

 private:
  enum class Fill { Data, End, Error };
  Fill fill();

  OwnedFd pipe_;
  std::size_t limit_;
  std::array<char, 8192> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace morvel::agent
