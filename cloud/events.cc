/*
 * Turns the service's server-sent event stream into sync event kinds. SyncEventReader::feed cuts
 * arriving bytes into lines and carries an unfinished line in line_ from one call to the next. It
 * hands each whole line to take_line, which gathers "data:" lines in data_ and, at a blank line,
 * reads them with read_sync_event and passes the result to on_event_. read_sync_event checks the
 * JSON member by member and takes the kind through read_kind. Once ended_ is set, by a bad line or
 * by on_event_ answering false, feed and finish do nothing more.
 */
#include "cloud/events.h"

#include <array>
#include <thread>

#include "core/utf8.h"
#include "proto/message.h"

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::pair<std::string_view, SyncEventKind>, 4> kKinds = {{
    {"changed", SyncEventKind::Changed},
    {"pairing", SyncEventKind::Pairing},
    {"paired", SyncEventKind::Paired},
    {"key", SyncEventKind::Key},
}};

std::optional<SyncEventKind> kind_named(std::string_view name) {
  for (const auto& [text, kind] : kKinds) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::optional<SyncEventKind> read_kind(const Json& value) {
  if (value.is_string()) return kind_named(value.get_ref<const std::string&>());
  // The object form counts only with exactly one member whose value is null: {"changed":null}
  // gives Changed, and {"changed":1} gives nothing.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return kind_named(value.begin().key());
  return std::nullopt;
}

// The text with its leading white space removed and its trailing kept.
std::string_view without_leading_space(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return {};
  // trimmed points into text, so the pointer difference counts the leading space bytes. For "
  // \"key\"}" it is 3, which gives "\"key\"}".
  return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

}  // namespace

std::optional<SyncEventKind> read_sync_event(std::string_view data) {
  auto parsed = proto::parse_json_line(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& event = *parsed;
  std::optional<SyncEventKind> kind;
  // A missing "kind" leaves kind empty, so {"deviceId":"d2"} gives nothing.
  for (const auto& [name, value] : event.items()) {
    if (name == "kind") {
      kind = read_kind(value);
      if (!kind) return std::nullopt;
    } else if (name == "deviceId") {
      if (!value.is_string() && !value.is_null()) return std::nullopt;
    } else if (name == "latest") {
      if (!value.is_number_integer() && !value.is_null()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return kind;
}

bool SyncEventReader::feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    const size_t end = bytes.find('\n');
    // The limit is checked before appending and before any break is found, so a 70 KiB line ends
    // reading as soon as its gathered part passes the limit.
    const std::string_view piece = bytes.substr(0, end);
    // One byte more than the longest line leaves room for its "\r".
    if (line_.size() + piece.size() > kLongestEventLine + 1) {
      ended_ = true;
      break;
    }
    if (end == std::string_view::npos) {
      line_.append(piece);
      break;
    }
    bytes.remove_prefix(end + 1);
    if (line_.empty()) {
      ended_ = !take_line(piece);
    } else {
      line_.append(piece);
      // line_ is cleared after the move because a moved-from string's contents are unspecified.
      std::string line = std::move(line_);
      line_.clear();
      ended_ = !take_line(line);
    }
  }
  return !ended_;
}

void SyncEventReader::finish() {
  if (ended_) return;
  // The callback's answer is ignored because reading ends anyway. A last "data:" line only adds to
  // data_, since no blank line follows to send it.
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    (void)take_line(line);
  }
  ended_ = true;
}

bool SyncEventReader::take_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // feed allows one extra byte for "\r". A line still longer than the limit once that byte is
  // stripped ends reading here.
  if (line.size() > kLongestEventLine || !is_valid_utf8(line)) return false;
  if (line.starts_with("data:")) {
    if (oversized_) return true;
    const std::string_view rest = without_leading_space(line.substr(5));
    // Counts the '\n' that joins this line to earlier ones. Two 35 KiB halves give 35840 + 1 +
    // 35840 = 71681, which is over 65536.
    const size_t grown = data_.size() + (data_.empty() ? 0 : 1) + rest.size();
    if (grown > kLargestEventData) {
      oversized_ = true;
      data_.clear();
      return true;
    }
    if (!data_.empty()) data_ += '\n';
    data_.append(rest);
    return true;
  }
  if (!line.empty()) return true;  // comments, "event:", "id:", "retry:" and anything else
  // A blank line ends an oversized event by handing on_event_ nothing, so an unreadable event is
  // reported rather than none.
  if (oversized_) {
    oversized_ = false;
    return on_event_(std::nullopt);
  }
  if (data_.empty()) return true;
  std::optional<SyncEventKind> kind = read_sync_event(data_);
  data_.clear();
  return on_event_(kind);
}

}  // namespace morvel::cloud
