// The reader of one JSON line. Its error texts are part of the protocol (a
// client sees them after "unreadable request: "), so they are produced here
// rather than taken from a library: the message, " at line L column C", where
// C counts bytes on the line up to and including the offending one.

#include <charconv>
#include <cmath>
#include <string>

#include "core/utf8.h"
#include "proto/json_line.h"
#include "proto/message.h"

namespace morvel::proto {
namespace {

// Depth 0 is the top value and the first bracket opens depth 1. A bracket that would reach 129
// fails with "recursion limit exceeded", which bounds the recursion of parse_value.
constexpr int kMaxDepth = 128;

// A recursive descent over one string_view, with i_ as the read position. Every failure records
// error_ and stop_ and returns false, and run turns that into the Result.
class Parser {
 public:
  // With `members`, the top-level object's or array's members are recorded
  // where they end, and the top level's closing bracket.
  Parser(std::string_view text, JsonLine* members) : s_(text), members_(members) {}

  Result<Json> run() {
    Json value;
    if (!parse_value(value, 0)) return fail(error_);
    skip_ws();
    if (i_ < s_.size()) {
      set_error_at("trailing characters", i_ + 1);
      return fail(error_);
    }
    return value;
  }

  const JsonStop& stop() const { return stop_; }

 private:
  // `end` is the count of bytes read when the fault showed, the offending
  // byte included.
  void set_error_at(const char* what, std::size_t end) {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < end && k < s_.size(); ++k) {
      if (s_[k] == '\n' && k + 1 < end) line++, start = k + 1;
    }
    // The eof flag is derived from the message text starting with "EOF".
    stop_ = JsonStop{line, end - start, std::string_view(what).starts_with("EOF")};
    error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
             std::to_string(end - start);
  }
  // Members are recorded, instead of built into the value, only when a JsonLine was given and only
  // for the outermost array or object.
  bool top_level(int depth) const { return members_ != nullptr && depth == 1; }
  // The error points at the byte at i_, which is column i_ + 1.
  bool peek_error(const char* what) {
    set_error_at(what, i_ + 1);
    return false;
  }
  bool eof_error(const char* what) {
    // The error points at the line's last byte, so the column is the line's length.
    set_error_at(what, s_.size());
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }

  // Dispatches on the first byte. `depth` is the enclosing container's depth, and a container
  // opened here gets depth + 1.
  bool parse_value(Json& out, int depth) {
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
      case 'n': return parse_ident("null", out, nullptr);
      case 't': return parse_ident("true", out, true);
      case 'f': return parse_ident("false", out, false);
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        if (depth + 1 > kMaxDepth) return peek_error("recursion limit exceeded");
        return parse_array(out, depth + 1);
      case '{':
        if (depth + 1 > kMaxDepth) return peek_error("recursion limit exceeded");
        return parse_object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return peek_error("expected value");
    }
  }

  // For "nul" the error is EOF; for "nulx" it is "expected ident" at the 'x'.
  bool parse_ident(std::string_view word, Json& out, Json value) {
    for (char expect : word) {
      if (at_end()) return eof_error("EOF while parsing a value");
      if (s_[i_] != expect) return peek_error("expected ident");
      ++i_;
    }
    out = std::move(value);
    return true;
  }

  bool is_digit() const { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool parse_number(Json& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return eof_error("EOF while parsing a value");
    // JSON grammar is enforced: "01" fails at the '1', and a digit must follow the '.' and the
    // exponent's sign.
    if (!is_digit()) return peek_error("invalid number");
    if (s_[i_] == '0') {
      ++i_;
      if (is_digit()) return peek_error("invalid number");
    } else {
      while (is_digit()) ++i_;
    }
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return eof_error("EOF while parsing a value");
      if (!is_digit()) return peek_error("invalid number");
      while (is_digit()) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return eof_error("EOF while parsing a value");
      if (!is_digit()) return peek_error("invalid number");
      while (is_digit()) ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      // Whole numbers stay exact while they fit 64 bits (non-negative ones as
      // unsigned); beyond that, and for "-0", they become floats.
      if (!negative) {
        // Example: "18446744073709551615" fits uint64. "18446744073709551616" does not, so it is
        // read as a double. "-5" becomes int64 -5.
        uint64_t u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec == std::errc()) {
          out = u;
          return true;
        }
      } else {
        int64_t n = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        // "-0" skips the integer path because n is 0, so it becomes the double -0.0.
        if (r.ec == std::errc() && n != 0) {
          out = n;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reports overflow and underflow alike. A '-' right after the exponent marks
    // underflow, so "1e-400" reads 0.0 and "-1e-400" reads -0.0, while "1e400" fails.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is out of range.
      if (std::string_view::size_type e = text.find_first_of("eE"); e != std::string_view::npos &&
                                                                     text[e + 1] == '-') {
        out = negative ? -0.0 : 0.0;
        return true;
      }
      // The column here is i_, the number's last byte, not the byte after it.
      set_error_at("number out of range", i_);
      return false;
    }
    if (r.ec != std::errc() || !std::isfinite(d)) {
      set_error_at("number out of range", i_);
      return false;
    }
    out = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u".
  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return eof_error("EOF while parsing a string");
      int h = hex_value(s_[i_]);
      if (h < 0) return peek_error("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return eof_error("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default:
        // i_ has already passed the bad character, so column i_ is that character.
        set_error_at("invalid escape", i_);
        return false;
    }
    unsigned unit;
    if (!hex4(unit)) return false;
    // A low surrogate (DC00–DFFF) with no high surrogate before it is refused.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      set_error_at("lone leading surrogate in hex escape", i_);
      return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at_end()) return eof_error("EOF while parsing a string");
      if (s_[i_] != '\\') return peek_error("unexpected end of hex escape");
      ++i_;
      if (at_end()) return eof_error("EOF while parsing a string");
      if (s_[i_] != 'u') return peek_error("unexpected end of hex escape");
      ++i_;
      unsigned low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        set_error_at("lone leading surrogate in hex escape", i_);
        return false;
      }
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    append_utf8(out, unit);
    return true;
  }

  bool parse_string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      std::size_t run = i_;
      // Plain runs are copied in bulk, stopping at a quote, a backslash or a byte below 0x20.
      // Bytes from 0x80 up pass through because the line was checked as UTF-8 beforehand.
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20)
        ++i_;
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return eof_error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!parse_escape(out)) return false;
        continue;
      }
      return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool parse_array(Json& out, int depth) {
    ++i_;
    out = Json::array();
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a list");
    if (s_[i_] == ']') {
      if (top_level(depth)) members_->close = i_ + 1;
      ++i_;
      return true;
    }
    for (;;) {
      Json item;
      if (!parse_value(item, depth)) return false;
      if (top_level(depth)) {
        // After parse_value, i_ indexes the byte after the value, which is the 1-based column of
        // the value's last byte. In "[10]" the item ends at column 3 and close is 4.
        members_->members.push_back({{}, 0, i_, std::move(item)});
      } else {
        out.push_back(std::move(item));
      }
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing a list");
      if (s_[i_] == ']') {
        if (top_level(depth)) members_->close = i_ + 1;
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return peek_error("expected `,` or `]`");
      ++i_;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing a value");
      // After a ',' another value must come; "[1,]" fails here as a trailing comma.
      if (s_[i_] == ']') return peek_error("trailing comma");
    }
  }

  bool parse_object(Json& out, int depth) {
    ++i_;
    out = Json::object();
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing an object");
    if (s_[i_] == '}') {
      if (top_level(depth)) members_->close = i_ + 1;
      ++i_;
      return true;
    }
    for (;;) {
      // i_ is never at the end here: both ways into the loop skip whitespace and check at_end
      // first.
      if (s_[i_] != '"') return peek_error("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      // i_ is just past the closing quote, which makes it that quote's column: in {"a":1} the key
      // ends at column 4.
      const std::size_t key_end = i_;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (s_[i_] != ':') return peek_error("expected `:`");
      ++i_;
      Json item;
      if (!parse_value(item, depth)) return false;
      if (top_level(depth)) {
        // Top-level keys are recorded every time they appear, so a duplicate keeps both; nested
        // objects keep only the last value.
        members_->members.push_back({std::move(key), key_end, i_, std::move(item)});
      } else {
        out[key] = std::move(item);  // a repeated key keeps its last value
      }
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (s_[i_] == '}') {
        if (top_level(depth)) members_->close = i_ + 1;
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return peek_error("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (s_[i_] == '}') return peek_error("trailing comma");
    }
  }

  std::string_view s_;
  JsonLine* members_;
  std::size_t i_ = 0;
  std::string error_;
  JsonStop stop_;
};

}  // namespace

Result<Json> parse_json_line(std::string_view line) {
  // Strings are kept as given; a line that is not UTF-8 has no value.
  if (!is_valid_utf8(line)) return fail("invalid unicode code point at line 1 column 1");
  return Parser(line, nullptr).run();
}

Result<JsonLine> parse_json_line_members(std::string_view line, JsonStop* stop) {
  if (!is_valid_utf8(line)) {
    // stop is optional and is written only on failure. On success a scalar line lands in value
    // with no members.
    if (stop) *stop = JsonStop{1, 1, false};
    return fail("invalid unicode code point at line 1 column 1");
  }
  JsonLine parsed;
  Parser parser(line, &parsed);
  auto value = parser.run();
  if (!value) {
    if (stop) *stop = parser.stop();
    return fail(std::move(value.error()));
  }
  parsed.value = std::move(*value);
  return parsed;
}

}  // namespace morvel::proto
