/*
 * Cuts a byte stream into request lines across chunk boundaries. push gathers each line's bytes in
 * pending_ until a newline; take trims one "\r", checks UTF-8 and emits the line; finish flushes
 * an unterminated tail. skipping_ and open_ carry state from one push to the next.
 */
#include "decode/request_lines.h"

#include "core/utf8.h"

namespace morvel::decode {

void RequestLines::take(std::string_view raw, bool had_newline, std::vector<RequestLine>& lines) {
  if (skipping_) {
    skipping_ = false;
    lines.push_back({"", true});
    return;
  }
  if (had_newline && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (!is_valid_utf8(raw)) {
    open_ = false;
    return;
  }
  lines.push_back({std::string(raw), false});
}

void RequestLines::push(std::string_view chunk, std::vector<RequestLine>& lines) {
  while (open_ && !chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    // Over the limit, the line's bytes are dropped as they come.
    if (!skipping_ && pending_.size() + part.size() > max_line_) {
      skipping_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
    }
    if (!skipping_) pending_.append(part);
    if (nl == std::string_view::npos) return;
    take(pending_, true, lines);
    pending_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

void RequestLines::finish(std::vector<RequestLine>& lines) {
  if (open_ && (skipping_ || !pending_.empty())) take(pending_, false, lines);
  pending_.clear();
  open_ = false;
}

}  // namespace morvel::decode
