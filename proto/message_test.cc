/*
 * Pins the exact texts message.cc writes, the error texts parse_json_line gives, how LineFramer
 * splits and ends streams, and how replies, events and a closed channel behave on the output
 * channel. Cases that depend on exact bytes are tables, and each failing case prints its input.
 */
#include "proto/message.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace morvel::proto {
namespace {

TEST(EncodeMessage, EnvelopesKeepTheirKeyOrder) {
  // The keys "b" and "a" come out sorted inside the value, while id and result keep envelope
  // order; a negative id prints as it is.
  EXPECT_EQ(encode_message(Message::result(-5, Json{{"b", 1}, {"a", 2}})),
            R"({"id":-5,"result":{"a":2,"b":1}})");
  // The largest int64_t id checks that all 19 digits come through.
  EXPECT_EQ(encode_message(Message::result(std::numeric_limits<int64_t>::max(), nullptr)),
            R"({"id":9223372036854775807,"result":null})");
  EXPECT_EQ(encode_message(Message::error(7, "no such method: x")),
            R"({"id":7,"error":"no such method: x"})");
  EXPECT_EQ(encode_message(Message::event("quitting", nullptr)), R"({"event":"quitting","data":null})");
}

TEST(WriteJson, Values) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json(1.0), "1.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {json_f32(0.1f), "0.10000000149011612"},
      {json_f64(0.1), "0.1"},
      {Json(static_cast<double>(0.1f)), "0.10000000149011612"},
      {json_f32(std::nanf("")), "null"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(1e16), "1e16"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1.5e300), "1.5e300"},
      {Json(1e-7), "1e-7"},
      {Json(0.00012), "0.00012"},
      {Json(123.456), "123.456"},
      {Json(-3), "-3"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json::array({3, 1, 2}), "[3,1,2]"},
      {Json::object({{"b", 1}, {"B", 2}, {"a", Json::object({{"z", 1}, {"y", 2}})}}),
       R"({"B":2,"a":{"y":2,"z":1},"b":1})"},
      {Json("\t\"\x01\u00e9/\x7f\\\b\f\n\r\x1f"), "\"\\t\\\"\\u0001\u00e9/\x7f\\\\\\b\\f\\n\\r\\u001f\""},
  };
  // Streaming c.text makes a failing case show which input it was.
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.text) << c.text;
}

TEST(WriteJson, FloatsReadBack) {
  // The list includes subnormals, the largest double and values that land in the exponent layout,
  // so each text must parse back to the identical double.
  for (double d : {0.1, 1.0 / 3, 2.5e-310, 1.7976931348623157e308, 5e-324, 123456789.123}) {
    auto back = parse_json_line(json_text(Json(d)));
    ASSERT_TRUE(back) << d;
    EXPECT_EQ(back->get<double>(), d);
  }
  float f = 0.1f;
  auto back = parse_json_line(json_text(json_f32(f)));
  ASSERT_TRUE(back);
  // The single-precision value is compared after narrowing back, because the text carries the
  // widened double.
  EXPECT_EQ(static_cast<float>(back->get<double>()), f);
}

TEST(ParseJsonLine, AcceptsOneValueWithTrailingWhiteSpace) {
  // Leading and trailing white space is accepted, and the second "id" wins over the first.
  auto v = parse_json_line(" {\"id\":1,\"method\":\"x\",\"id\":2} \t\r\n ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["id"], 2);  // the last of a repeated key
  // Pins number typing: a plain non-negative integer is unsigned, -7 is signed, and a point, an
  // exponent, minus zero or a value past uint64_t (2^64 here) all give a float.
  auto n = parse_json_line("[1, 1.0, 1e2, -0, -7, 18446744073709551616]");
  ASSERT_TRUE(n);
  EXPECT_TRUE((*n)[0].is_number_unsigned());
  EXPECT_TRUE((*n)[1].is_number_float());
  EXPECT_TRUE((*n)[2].is_number_float());
  EXPECT_TRUE((*n)[3].is_number_float());
  EXPECT_TRUE((*n)[4].is_number_integer());
  EXPECT_TRUE((*n)[5].is_number_float());
  // The surrogate pair joins into one four-byte character, and "\/" unescapes to '/'.
  auto s = parse_json_line(R"("a\u00e9\ud83d\ude00\/\n")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "a\u00e9\U0001F600/\n");
}

TEST(ParseJsonLine, ErrorTexts) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
  };
  // Columns count bytes from 1 and point at the offending byte; at end of input they point at the
  // last byte read, so the empty line reports column 0.
  for (const auto& c : cases) {
    auto v = parse_json_line(c.line);
    ASSERT_FALSE(v) << c.line;
    EXPECT_EQ(v.error().text(), c.error) << c.line;
  }
  // Two hundred nested '[' pass the nesting limit, and the test expects parsing to stop at the
  // 129th.
  EXPECT_EQ(parse_json_line(std::string(200, '[')).error().text(),
            "recursion limit exceeded at line 1 column 129");
}

// Feeds each chunk to one framer. open is read before finish because finish always closes the
// framer.
std::vector<std::string> frame(std::initializer_list<std::string_view> chunks, bool finish = true,
                               bool* open = nullptr, std::size_t max = kMaxLineBytes) {
  LineFramer framer(max);
  std::vector<std::string> lines;
  for (auto c : chunks) framer.push(c, lines);
  if (open) *open = framer.open();
  if (finish) framer.finish(lines);
  return lines;
}

TEST(LineFramer, CutsLines) {
  using V = std::vector<std::string>;
  // Only the one "\r" directly before "\n" is removed, so "b\r\r\n" keeps a single "\r".
  EXPECT_EQ(frame({"a\r\nb\r\r\n"}), (V{"a", "b\r"}));
  // Pending bytes join across chunks: "a" followed by "b\n" gives "ab".
  EXPECT_EQ(frame({"a", "b\n", "c"}), (V{"ab", "c"}));        // a last line without newline counts
  EXPECT_EQ(frame({"c\r"}), (V{"c\r"}));                      // "\r" goes only before a newline
  // Spaces, tabs, a lone "\r" line and the escaped multi-byte white-space sequences all make blank
  // lines, which yield nothing.
  EXPECT_EQ(frame({"  \t\n\n\r\n\xc2\xa0\xe3\x80\x80\nx\n"}), (V{"x"}));  // blank lines skipped
  // The bad byte closes the stream on its own line, so "b" is never returned, even after finish.
  EXPECT_EQ(frame({"a\n\xff\nb\n"}), (V{"a"}));               // bad UTF-8 ends the stream
  EXPECT_EQ(frame({"a\n\xe2\x82", "\xac\n"}), (V{"a", "\xe2\x82\xac"}));  // split sequence joins
  bool open = true;
  // With a limit of 8, nine bytes without a newline close the stream before finish; "ok", returned
  // earlier, stays.
  EXPECT_EQ(frame({"ok\n", "123456789"}, false, &open, 8), (V{"ok"}));
  EXPECT_FALSE(open);  // a line past the limit ends the stream
  // A line of exactly the limit is still accepted.
  EXPECT_EQ(frame({"12345678\n"}, true, nullptr, 8), (V{"12345678"}));
}

TEST(Output, EventsGoToEveryClientAndRepliesToTheOneThatAsked) {
  // Lines arrive in the order they were sent; only the reply carries a route.
  auto [tx, rx] = make_channel<OutgoingLine>();
  emit_event(tx, "progress", Json{{"done", 1}});
  ASSERT_TRUE(send_message(tx, Message::event("quitting", nullptr)));
  ASSERT_TRUE(send_reply(tx, Route{7}, Message::result(3, true)));
  auto progress = rx.recv();
  EXPECT_EQ(progress->text, R"({"event":"progress","data":{"done":1}})");
  EXPECT_FALSE(progress->reply_to);
  EXPECT_EQ(rx.recv()->text, R"({"event":"quitting","data":null})");
  auto reply = rx.recv();
  EXPECT_EQ(reply->text, R"({"id":3,"result":true})");
  EXPECT_EQ(reply->reply_to, Route{7});
  {
    // Moving rx into the block destroys the receiver at the closing brace, so the sends after it
    // see a closed channel.
    auto gone = std::move(rx);
  }
  EXPECT_EQ(send_reply(tx, Route{7}, Message::result(3, true)).error().text(), "the window is gone");
  EXPECT_EQ(send_message(tx, Message::event("x", nullptr)).error().text(), "the window is gone");
  // emit_event swallows the closed-channel error, so nothing is checked here.
  emit_event(tx, "progress", nullptr);  // dropped silently
}

TEST(Channel, ReceiverSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  // The thread holds its own copy of the sender, so the channel stays open while the thread runs.
  std::thread t([tx2 = tx] {
    for (int i = 0; i < 100; ++i) tx2.send(i);
  });
  // Replacing tx leaves the thread's copy as the last sender; recv returns empty only after that
  // copy is gone and the queue is drained.
  tx = Sender<int>();
  int sum = 0, n = 0;
  while (auto v = rx.recv()) sum += *v, ++n;
  t.join();
  EXPECT_EQ(n, 100);
  // The values 0 through 99 sum to 4950.
  EXPECT_EQ(sum, 4950);
  EXPECT_TRUE(rx.recv_for(std::chrono::milliseconds(1)).closed);
}

}  // namespace
}  // namespace morvel::proto
