/*
 * Turns protocol messages into their exact compact JSON text, puts that text on the output
 * channel, and cuts incoming bytes into lines. encode_message writes each envelope's keys in a
 * fixed order and hands the payload to write_json, which recurses through arrays and objects and
 * leaves numbers and strings to write_integer, write_double and write_json_string. send_message
 * and send_reply wrap the text in an OutgoingLine with or without a route. LineFramer keeps the
 * bytes after the last newline in pending_ between push calls, and finish flushes them once.
 */
#include "proto/message.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/fault.h"
#include "core/utf8.h"

namespace morvel::proto {

Message Message::result(int64_t id, Json value) {
  Message m;
  m.kind = Kind::Result;
  m.id = id;
  m.value = std::move(value);
  return m;
}

Message Message::error(int64_t id, std::string text) {
  Message m;
  m.kind = Kind::Error;
  m.id = id;
  m.text = std::move(text);
  return m;
}

Message Message::event(std::string name, Json data) {
  Message m;
  m.kind = Kind::Event;
  m.text = std::move(name);
  m.value = std::move(data);
  return m;
}

namespace {

void write_integer(std::string& out, auto n) {
  char buf[24];
  // 24 bytes hold any 64-bit integer, which is at most 20 digits plus a minus sign, so to_chars
  // has room for both int64_t and uint64_t.
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Shortest digits that read back to the same double, laid out as plain
// decimals for magnitudes from 1e-5 up to 1e16 and with an exponent outside
// that; a whole number keeps ".0" so it still reads as a float.
void write_double(std::string& out, double v) {
  // NaN and the infinities have no JSON form, so they become null, the same as json_f32 and
  // json_f64 produce.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back; for example,
  // 123.456 comes out as "1.23456e+02", and the layout below is rebuilt from those digits and the
  // exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  // The sign is written first and stripped, so the code below sees only a magnitude; -0.0 keeps
  // its sign and ends as "-0.0".
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e_at = s.find('e');
  std::string digits;
  // Keeps only the significant digits without the point: "1.23456" gives "123456".
  for (char c : s.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e_at + 1);
  // from_chars does not accept a leading '+', so it is dropped; "-07" still parses as -7.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;       // the value lies in [10^(kk-1), 10^kk)
  const int k = kk - length;    // exponent of the last digit
  // Whole numbers below 10^16 are padded with k zeros and get ".0". For 1e15, the digits are "1",
  // kk is 16 and k is 15, which gives 1, fifteen zeros and ".0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    write_integer(out, kk - 1);
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // The byte is read as unsigned so that bytes at 0x80 and above are never negative; they skip
    // the c < 0x20 branch and are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_json(std::string& out, const Json& value) {
  switch (value.type()) {
    // Discarded values and binary payloads have no text in this protocol, so both write null.
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      // Signed and unsigned integers are written separately, so 18446744073709551615 prints in
      // full instead of wrapping.
      write_integer(out, value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      write_double(out, value.get<double>());
      break;
    case Json::value_t::string:
      write_json_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // The object's map orders its keys by byte value already.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, key);
        out += ':';
        write_json(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
      out += "null";
      break;
  }
}

std::string json_text(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

Json json_f32(float value) {
  // Widening a finite float to double keeps its exact value, so the shortest double digits still
  // read back to the same float.
  if (!std::isfinite(value)) return nullptr;
  return Json(static_cast<double>(value));
}

Json json_f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return Json(value);
}

std::string encode_message(const Message& message) {
  std::string out;
  // The three branches write different opening keys but share the single closing brace appended
  // after the switch.
  switch (message.kind) {
    case Message::Kind::Result:
      out += "{\"id\":";
      write_integer(out, message.id);
      out += ",\"result\":";
      write_json(out, message.value);
      break;
    case Message::Kind::Error:
      out += "{\"id\":";
      write_integer(out, message.id);
      out += ",\"error\":";
      write_json_string(out, message.text);
      break;
    case Message::Kind::Event:
      out += "{\"event\":";
      write_json_string(out, message.text);
      out += ",\"data\":";
      write_json(out, message.value);
      break;
  }
  out += '}';
  return out;
}

// The event built here always passes send_message's kind check, so only a closed channel can fail,
// and that result is discarded.
void emit_event(const OutputSender& out, std::string_view name, Json data) {
  (void)send_message(out, Message::event(std::string(name), std::move(data)));
}

Result<> send_message(const OutputSender& out, const Message& event) {
  // A line with no route goes to every client, so only events may take this path; a reply sent
  // here calls fault.
  if (event.kind != Message::Kind::Event) fault("a reply was sent without the client it answers");
  // A false return from send means the channel no longer has a receiver.
  if (!out.send(OutgoingLine{std::nullopt, encode_message(event)})) return fail("the window is gone");
  return {};
}

Result<> send_reply(const OutputSender& out, Route to, const Message& reply) {
  if (reply.kind == Message::Kind::Event) fault("an event was sent as a reply");
  if (!out.send(OutgoingLine{to, encode_message(reply)})) return fail("the window is gone");
  return {};
}

// ---- framing ----

bool is_blank_line(std::string_view line) {
  // Steps by each decoded character's length; empty text never enters the loop and counts as
  // blank.
  for (std::size_t i = 0; i < line.size();) {
    const Utf8Char c = decode_utf8_at(line, i);
    if (!c.valid || !is_unicode_space(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

void LineFramer::take_line(std::string_view raw, bool had_newline,
                           std::vector<std::string>& lines) {
  // Only a "\r" directly before the newline goes, and only one.
  if (had_newline && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // A line with bad UTF-8 is dropped and closes the framer. Lines already appended to `lines`
  // stay.
  if (!is_valid_utf8(raw)) {
    open_ = false;
    return;
  }
  // Blank lines are dropped but leave the stream open.
  if (is_blank_line(raw)) return;
  lines.emplace_back(raw);
}

void LineFramer::push(std::string_view chunk, std::vector<std::string>& lines) {
  // Once a line closes the framer, the rest of the chunk is discarded.
  while (open_ && !chunk.empty()) {
    std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // With no newline yet, the bytes wait in pending_ unless the total would pass max_line_.
      // With a limit of 8, an empty pending_ plus "123456789" makes 9, which closes the stream.
      if (pending_.size() + chunk.size() > max_line_) {
        open_ = false;
        pending_.clear();
        return;
      }
      pending_.append(chunk);
      return;
    }
    // A line that lies wholly inside this chunk is taken straight from the chunk, without a copy
    // into pending_.
    if (pending_.empty()) {
      // The newline does not count, so a line of exactly max_line_ bytes is still accepted.
      if (nl > max_line_) {
        open_ = false;
        return;
      }
      take_line(chunk.substr(0, nl), true, lines);
    } else {
      // A line split across chunks is joined in pending_ before the UTF-8 check, so a multi-byte
      // sequence cut between chunks still validates.
      if (pending_.size() + nl > max_line_) {
        open_ = false;
        pending_.clear();
        return;
      }
      pending_.append(chunk.substr(0, nl));
      take_line(pending_, true, lines);
      pending_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

void LineFramer::finish(std::vector<std::string>& lines) {
  // had_newline is false here, so a trailing "\r" on the last line is kept. After this, open_ is
  // false and push ignores any further bytes.
  if (open_ && !pending_.empty()) take_line(pending_, false, lines);
  pending_.clear();
  open_ = false;
}

}  // namespace morvel::proto
