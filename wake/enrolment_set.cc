/*
 * Reads the enrolment JSON in two passes. proto::parse_json_line checks the syntax and supplies
 * its own messages; then Walker walks the same bytes by hand to check the shape and build the set.
 * Because the syntax is already known good, Walker steps over commas and colons without looking at
 * them. It keeps a byte offset so every shape error names a line and column. A record is an object
 * with exactly one "pieces" and one "spellings" plus any ignored keys, or a two-element array of
 * the same two lists.
 */
#include "wake/enrolment_set.h"

#include <string>

#include "proto/message.h"
#include "proto/params.h"

namespace morvel::wake {
namespace {

// Walks text already known to be one well-formed JSON value, keeping the
// byte offset so that each error can say where it was found.
class Walker {
 public:
  explicit Walker(std::string_view text) : s_(text) {}

  Result<EnrolmentSet> run() {
    skip_ws();
    if (peek() != '{') return found_error(skip_value(), "a map");
    EnrolmentSet set;
    ++i_;
    for (bool first = true;; first = false) {
      skip_ws();
      if (peek() == '}') break;
      if (!first) ++i_, skip_ws();  // the comma
      const std::string phrase = read_string();
      skip_ws();
      ++i_;  // the colon
      MORVEL_TRY(agent::Enrolled record, read_record());
      // Assignment replaces any earlier record of the same phrase.
      set[phrase] = std::move(record);  // a later record of the same phrase wins
    }
    return set;
  }

 private:
  // Past the end this yields '\0', which matches no delimiter the loops test for.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Moves past one value; returns where it began.
  std::size_t skip_value() {
    const std::size_t start = i_;
    int depth = 0;
    do {
      const char c = s_[i_];
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i_;
      if (depth == 0) {
        while (i_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
      }
    } while (depth > 0);
    return start;
  }

  // Starts on the opening quote. A backslash skips the following byte so an escaped quote does not
  // end the string; i_ ends just past the closing quote.
  void skip_string() {
    for (++i_; s_[i_] != '"'; ++i_)
      if (s_[i_] == '\\') ++i_;
    ++i_;
  }

  // Parsing the quoted slice as JSON resolves escapes; anything that is not a string becomes
  // empty.
  std::string read_string() {
    const std::size_t start = i_;
    skip_string();
    Result<proto::Json> value = proto::parse_json_line(s_.substr(start, i_ - start));
    return value && value->is_string() ? value->get<std::string>() : std::string();
  }

  // " at line L column C" for the byte at `at` (columns count bytes, from 1).
  std::string place(std::size_t at) const {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k)
      if (s_[k] == '\n') ++line, start = k + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(at - start + 1);
  }

  std::unexpected<Error> error_at(std::size_t at, std::string what) const { return fail(what + place(at)); }

  // A value of the wrong kind, which began at `start` and ends before i_.
  std::unexpected<Error> found_error(std::size_t start, std::string_view wanted) const {
    const std::string_view token = s_.substr(start, i_ - start);
    std::string found;
    if (token.front() == '{')
      found = "map";
    else if (token.front() == '[')
      found = "sequence";
    else if (Result<proto::Json> v = proto::parse_json_line(token))
      found = proto::describe_found(*v);
    const bool container = token.front() == '{' || token.front() == '[';
    return error_at(container ? start : i_ - 1, "invalid type: " + found + ", expected " + std::string(wanted));
  }

  // Every element must be a string; the first one that is not fails at that element.
  Result<std::vector<std::string>> read_texts() {
    skip_ws();
    if (peek() != '[') return found_error(skip_value(), "a sequence");
    std::vector<std::string> texts;
    ++i_;
    for (bool first = true;; first = false) {
      skip_ws();
      if (peek() == ']') break;
      if (!first) ++i_, skip_ws();
      if (peek() != '"') return found_error(skip_value(), "a string");
      texts.push_back(read_string());
    }
    ++i_;
    return texts;
  }

  Result<agent::Enrolled> read_record() {
    skip_ws();
    if (peek() == '[') return read_record_array();
    if (peek() != '{') return found_error(skip_value(), "struct Enrolled");
    agent::Enrolled record;
    bool pieces = false, spellings = false;
    ++i_;
    for (bool first = true;; first = false) {
      skip_ws();
      if (peek() == '}') break;
      if (!first) ++i_, skip_ws();
      const std::string key = read_string();
      // The key's closing quote, where a duplicate is reported; in the test, column 29 for the
      // second "pieces".
      const std::size_t key_end = i_ - 1;
      skip_ws();
      ++i_;  // the colon
      bool* seen = key == "pieces" ? &pieces : key == "spellings" ? &spellings : nullptr;
      if (!seen) {
        skip_ws();
        skip_value();
        continue;
      }
      if (*seen) return error_at(key_end, "duplicate field `" + key + "`");
      *seen = true;
      MORVEL_TRY(*(key == "pieces" ? &record.pieces : &record.spellings), read_texts());
    }
    // The record's closing brace, which missing-field errors point at.
    const std::size_t end = i_++;
    if (!pieces) return error_at(end, "missing field `pieces`");
    if (!spellings) return error_at(end, "missing field `spellings`");
    return record;
  }

  // The first list fills pieces and the second spellings. A third element fails at its first byte
  // before being read, and fewer than two fails at the closing bracket.
  Result<agent::Enrolled> read_record_array() {
    agent::Enrolled record;
    ++i_;
    std::size_t count = 0;
    for (;; ++count) {
      skip_ws();
      if (peek() == ']') break;
      if (count > 0) ++i_, skip_ws();
      if (count == 2) return error_at(i_, "invalid length 3, expected fewer elements in array");
      MORVEL_TRY(*(count == 0 ? &record.pieces : &record.spellings), read_texts());
    }
    const std::size_t end = i_++;
    if (count < 2)
      return error_at(end, "invalid length " + std::to_string(count) + ", expected struct Enrolled with 2 elements");
    return record;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Because syntax errors are caught here first, the walker can assume well-formed input.
Result<EnrolmentSet> parse_enrolment(std::optional<std::string_view> text) {
  if (!text) return EnrolmentSet{};
  // The syntax first, with the reader's own messages; then the shape.
  MORVEL_TRY_VOID(proto::parse_json_line(*text));
  return Walker(*text).run();
}

}  // namespace morvel::wake
