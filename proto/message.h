// The envelopes that travel between the agent and its clients, one JSON value
// a line: the request a client sends, the reply and the event the agent
// writes; their exact text; how incoming bytes become lines; and how any part
// of the agent publishes an event.
//
//   auto [tx, rx] = morvel::make_channel<proto::OutgoingLine>();
//   proto::emit_event(tx, "quitting", nullptr);   // {"event":"quitting","data":null}
//
// Clients compare these texts byte for byte, and the socket writer routes a
// line by its first bytes, so the key order of an envelope is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/error.h"

namespace morvel::proto {

using Json = nlohmann::json;

// What the agent writes: a reply to one request (its value, or its error
// text) or an event for every client.
struct Message {
  enum class Kind { Result, Error, Event };
  Kind kind = Kind::Result;
  int64_t id = 0;    // Result and Error
  Json value;        // Result: the value; Event: the data
  std::string text;  // Error: the error chain's text; Event: the name

  static Message result(int64_t id, Json value);
  static Message error(int64_t id, std::string text);
  static Message event(std::string name, Json data);
};

// The client a request came from, and so where its reply goes: the socket
// transport's number for the client (1, 2, ...), or 0 for stdio's one client.
struct Route {
  uint64_t client = 0;
  bool operator==(const Route&) const = default;
};

// One line for the transport's writer: the encoded message without its
// newline, and where it goes. A reply goes to the client that asked and to
// no other; an event (no route) goes to every client.
struct OutgoingLine {
  std::optional<Route> reply_to;
  std::string text;
};

// The output channel carries these from every producer to the transport's
// writer.
using OutputSender = Sender<OutgoingLine>;
using OutputReceiver = Receiver<OutgoingLine>;

// The compact text of one message: {"id":N,"result":V}, {"id":N,"error":"T"}
// or {"event":"E","data":D}; no spaces, no newline.
std::string encode_message(const Message& message);

// Compact JSON of any value: object keys in ascending byte order, floats in
// the shortest form that reads back and always with a fraction or exponent
// ("1.0"), non-finite floats as null.
void write_json(std::string& out, const Json& value);
std::string json_text(const Json& value);
// A JSON string literal, quotes included.
void write_json_string(std::string& out, std::string_view text);

// A float field taken from a single-precision value, widened to a double
// first: 0.1f is written 0.10000000149011612, which reads back to the same
// float. Non-finite values become null.
Json json_f32(float value);
// A float field from a double; non-finite values become null.
Json json_f64(double value);

// Parses one line holding exactly one JSON value; only spaces, tabs, carriage
// returns and line feeds may follow it. Errors read as the message, " at line
// 1 column N" ("trailing characters at line 1 column 10"). A repeated key
// keeps its last value.
Result<Json> parse_json_line(std::string_view line);

// Publishes an event; a closed channel drops it silently.
void emit_event(const OutputSender& out, std::string_view name, Json data);
// Encodes and publishes one event; a closed channel is "the window is gone".
// A reply sent this way is a programming error: it has no client to go to.
Result<> send_message(const OutputSender& out, const Message& event);
// Encodes and sends one reply to the client that asked; a closed channel is
// "the window is gone".
Result<> send_reply(const OutputSender& out, Route to, const Message& reply);

// Whether the text is empty or only Unicode white space; ill-formed UTF-8 is
// not blank.
bool is_blank_line(std::string_view line);

// The longest line a reader accepts (16 MiB). No real request comes near it;
// a longer line ends that client's stream instead of growing memory without
// bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Cuts an incoming byte stream into lines. Each line loses its "\n" and one
// "\r" directly before it; blank lines are skipped; a line that is not valid
// UTF-8, or longer than the limit, ends the stream as end of input would.
//
//   LineFramer framer;
//   std::vector<std::string> lines;
//   while (framer.open() && (n = read(fd, buf, 8192)) > 0) framer.push({buf, n}, lines);
//   framer.finish(lines);   // the last line without a newline still counts
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Appends the complete lines in `chunk` to `lines`. Once the stream has
  // ended, further bytes are ignored.
  void push(std::string_view chunk, std::vector<std::string>& lines);
  // End of input: bytes since the last newline form a last line.
  void finish(std::vector<std::string>& lines);
  // False once the stream has ended (bad line, over-long line, or finish).
  bool open() const { return open_; }

 private:
  void take_line(std::string_view raw, bool had_newline, std::vector<std::string>& lines);

  std::size_t max_line_;
  std::string pending_;
  bool open_ = true;
};

}  // namespace morvel::proto
