#include "agent/voice/helper_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvel::agent {

HelperLines::Fill HelperLines::fill() {
  while (true) {
    const ssize_t n = ::read(pipe_.get(), buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fill::Error;
    if (n == 0) return Fill::End;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return Fill::Data;
  }
}

std::optional<HelperLine> HelperLines::next() {
  if (!pipe_) return std::nullopt;
  HelperLine line;
  std::size_t seen = 0;  // the line's length so far, kept or not
  // One byte past the limit is kept so that a "\r" right after a line of
  // exactly `limit_` bytes does not count against it.
  const std::size_t keep = limit_ + 1;
  while (true) {
    if (begin_ == end_) {
      const Fill got = fill();
      // A read error ends the stream at once; the end of the stream still
      // yields a last line without its "\n".
      if (got == Fill::Error || (got == Fill::End && seen == 0)) {
        close();
        return std::nullopt;
      }
      if (got == Fill::End) break;
    }
    const char* from = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* nl = static_cast<const char*>(std::memchr(from, '\n', available));
    const std::size_t length = nl ? static_cast<std::size_t>(nl - from) : available;
    if (line.text.size() < keep) line.text.append(from, std::min(length, keep - line.text.size()));
    seen += length;
    begin_ += length + (nl ? 1 : 0);
    if (nl) break;
  }
  if (seen <= keep && !line.text.empty() && line.text.back() == '\r') {
    line.text.pop_back();
    --seen;
  }
  line.too_long = seen > limit_;
  if (line.text.size() > limit_) line.text.resize(limit_);
  return line;
}

}  // namespace morvel::agent
