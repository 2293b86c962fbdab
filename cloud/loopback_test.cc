// The loopback listener and the texts of a loopback sign-in: pages, the
// callback's handling, slow and silent local clients, cancelling and the
// deadline, query decoding and PKCE.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>

#include "cloud/loopback_listener.h"
#include "cloud/loopback_query.h"
#include "cloud/testing/browser.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PageAnswer;

// Holds "-" and "_" as URL-safe Base64 does, and no "+" or "%" that form_decode would change.
constexpr std::string_view kState = "s7aTe-of_this-sign-in1";
constexpr std::string_view kWrongPage = "This page was not the one Morvel opened. Go back to Morvel and sign in again.";
constexpr std::string_view kTryAgain = "Go back to Morvel and try again.";

// A request line followed by the empty line that ends the head.
std::string callback(std::string_view query) { return "GET /callback?" + std::string(query) + " HTTP/1.1\r\n\r\n"; }

// Puts the right state first; rest must begin with "&" to add another pair, or be empty.
std::string state_and(std::string_view rest) { return "state=" + std::string(kState) + std::string(rest); }

// The descriptors this process holds.
size_t open_descriptors() {
  size_t n = 0;
  // Counts one entry per descriptor the process holds, read from Linux's /proc.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool has_paragraph(const PageAnswer& page, std::string_view paragraph) {
  // Matches the paragraph exactly as it is wrapped in the page, so a longer paragraph that merely
  // contains the text does not count.
  return page.body.find("<p>" + std::string(paragraph) + "</p>") != std::string::npos;
}

// A listener waiting for the browser on a thread of its own.
class ListenerTest : public ::testing::Test {
 protected:
  // The deadline is fixed when start runs. wait_for_code runs on its own thread, so the test
  // thread can act as the browser.
  void start(std::chrono::milliseconds wait = 60s) {
    auto opened = LoopbackListener::open();
    ASSERT_TRUE(opened) << opened.error().text();
    listener.emplace(std::move(*opened));
    port = listener->port();
    result = std::async(std::launch::async, [this, deadline = Clock::now() + wait] {
      return listener->wait_for_code(kState, cancelled, deadline);
    });
  }
  // Sets cancelled and waits, so the listener thread has returned before the listener and the flag
  // it reads are destroyed. result is valid only if start got past its assertion.
  ~ListenerTest() override {
    cancelled = true;
    if (result.valid()) result.wait();
  }

  // A zero wait checks without blocking whether the listener is still serving.
  bool still_waiting() { return result.wait_for(0ms) == std::future_status::timeout; }
  std::expected<std::string, AccountError> outcome() {
    // Ten seconds leaves room beyond the five-second limit of any one connection.
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready) << "the wait did not end";
    return result.get();
  }
  PageAnswer send(std::string_view bytes) { return testing::send_to_loopback(port, bytes); }

  std::optional<LoopbackListener> listener;
  uint16_t port = 0;
  std::atomic<bool> cancelled{false};
  std::future<std::expected<std::string, AccountError>> result;
};

TEST(AnswerPage, IsOneResponseWithAOneLinePage) {
  // An empty paragraph still leaves "<p></p>" in the page, and content-length counts the body's
  // bytes.
  EXPECT_EQ(answer_page(404, "Not found", ""),
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 289\r\n"
            "cache-control: no-store\r\nconnection: close\r\n\r\n"
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found</title><style>"
            ":root{color-scheme:light dark;font-family:system-ui,sans-serif}"
            "body{display:grid;place-items:center;min-height:100vh;margin:0}</style></head>"
            "<body><main><h1>Not found</h1><p></p></main></body></html>");
  EXPECT_TRUE(answer_page(200, "a", "b").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(answer_page(400, "a", "b").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(ListenerTest, OtherPathsAreNotFoundAndTheWaitGoesOn) {
  start();
  // "/callback/" and "/callbacks?state=x" show that the path must be exactly /callback, not a
  // prefix of it.
  for (std::string_view target : {"/favicon.ico", "/callback/", "/", "/callbacks?state=x"}) {
    PageAnswer page = send("GET " + std::string(target) + " HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(page.status, 404) << target;
    EXPECT_NE(page.body.find("<h1>Not found</h1>"), std::string::npos);
  }
  EXPECT_TRUE(still_waiting());
}

TEST_F(ListenerTest, TheCallbackIsTakenWhateverTheMethod) {
  start();
  // The body is ignored, and "c0de%2B1" is decoded to "c0de+1".
  PageAnswer page = send("POST /callback?" + state_and("&code=c0de%2B1") + " HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has_paragraph(page, "You can close this tab and go back to Morvel."));
  EXPECT_EQ(outcome(), "c0de+1");
}

TEST_F(ListenerTest, AWrongStateIsTheWrongPageAndALaterRightOneSucceeds) {
  start();
  // "State=x" shows that names are case-sensitive; "" and "&&" give no pairs at all.
  for (std::string_view query : {"state=other&code=c", "code=c", "", "&&", "State=x&code=c"}) {
    PageAnswer page = send(callback(query));
    EXPECT_EQ(page.status, 400) << query;
    EXPECT_TRUE(has_paragraph(page, kWrongPage)) << query;
  }
  // Only the first "state" counts.
  EXPECT_EQ(send(callback("state=other&" + state_and("&code=c"))).status, 400);
  EXPECT_TRUE(still_waiting());
  EXPECT_EQ(send(callback(state_and("&code=right"))).status, 200);
  EXPECT_EQ(outcome(), "right");
}

TEST_F(ListenerTest, AnIssuerErrorEndsTheWaitEvenWithACode) {
  start();
  // The error ends the wait even though a code is present, and IssuerRefused carries only the
  // "error" value, not the description.
  PageAnswer page = send(callback(state_and("&error=access_denied&error_description=no&code=c")));
  EXPECT_EQ(page.status, 400);
  EXPECT_TRUE(has_paragraph(page, kTryAgain));
  auto done = outcome();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AccountError{AccountError::IssuerRefused{"access_denied"}});
}

TEST_F(ListenerTest, AnEmptyCodeAsksAgainAndTheWaitGoesOn) {
  start();
  // "&code=" and "&code" both give an empty value, and "" gives no code pair.
  for (std::string_view rest : {"&code=", "&code", ""}) {
    PageAnswer page = send(callback(state_and(rest)));
    EXPECT_EQ(page.status, 400);
    EXPECT_TRUE(has_paragraph(page, kTryAgain));
  }
  EXPECT_TRUE(still_waiting());
  send(callback(state_and("&code=c")));
  EXPECT_EQ(outcome(), "c");
}

TEST_F(ListenerTest, ASilentClientIsDroppedAfterFiveSecondsUnanswered) {
  start();
  // Connects and sends nothing; the 4500 ms floor leaves slack under the five-second limit.
  PageAnswer page = send("");
  EXPECT_FALSE(page.answered);
  EXPECT_GE(page.took, 4500ms);
  EXPECT_LT(page.took, 15s);
  EXPECT_EQ(send(callback(state_and("&code=c"))).status, 200);
  EXPECT_EQ(outcome(), "c");
}

// Another local account connects again and again and sends nothing: the
// browser's callback behind 200 such connections is still answered, and the
// listener holds no more than 64 of them open.
TEST_F(ListenerTest, SilentConnectionsHoldUpNeitherTheCallbackNorTheAgentsDescriptors) {
  start();
  // Taken after start, so the listener's own descriptor is already counted.
  const size_t before = open_descriptors();
  // 200 is well over the 64 the listener holds, so the oldest must give way many times.
  std::vector<int> silent = testing::connect_many_silently(port, 200);
  ASSERT_EQ(silent.size(), 200u);
  // Answered only once every connection before it has been taken.
  EXPECT_EQ(send("GET / HTTP/1.1\r\n\r\n").status, 404);
  // A connection whose handshake was retried can arrive after the probe:
  // it is accepted before the oldest gives way, one more for that moment.
  EXPECT_LE(open_descriptors(), before + silent.size() + 64 + 1);

  // The newest connection is kept when older ones are pushed out, so the callback behind the flood
  // still gets its code through.
  PageAnswer page = send(callback(state_and("&code=c")));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has_paragraph(page, "You can close this tab and go back to Morvel."));
  EXPECT_EQ(outcome(), "c");
  // Closes only the test's own ends of the silent connections.
  for (int fd : silent) ::close(fd);
}

TEST_F(ListenerTest, ADrippingClientIsCutAtFiveSecondsInAll) {
  start();
  // About 55 bytes at one every 200 ms would take 11 s; each byte comes well
  // within any per-line limit.
  PageAnswer page = testing::send_to_loopback(port, callback(state_and("&code=c")), 200ms);
  // Cut at the five-second limit before the head is complete, so no answer is sent and no code is
  // taken.
  EXPECT_FALSE(page.answered);
  EXPECT_GE(page.took, 4500ms);
  EXPECT_LT(page.took, 10s);
  EXPECT_TRUE(still_waiting());
}

TEST_F(ListenerTest, AHeadOverSixteenKibibytesIsCutUnanswered) {
  start();
  // 20 KiB of one header exceeds the 16 KiB head limit.
  const std::string big = "x-pad: " + std::string(20 * 1024, 'a') + "\r\n";
  PageAnswer page = send("GET /callback?" + state_and("&code=c") + " HTTP/1.1\r\n" + big + "\r\n");
  EXPECT_FALSE(page.answered);
  EXPECT_TRUE(still_waiting());
  // Headers under the limit are read and dropped.
  const std::string fits = "x-pad: " + std::string(8 * 1024, 'a') + "\r\n";
  EXPECT_EQ(send("GET /callback?" + state_and("&code=c") + " HTTP/1.1\r\n" + fits + "\r\n").status, 200);
  EXPECT_EQ(outcome(), "c");
}

TEST_F(ListenerTest, CancellingEndsTheWaitWithinATick) {
  start();
  // Waits past the first 100 ms tick, so the flag is seen in a later pass of the loop.
  std::this_thread::sleep_for(150ms);
  const Clock::time_point asked = Clock::now();
  cancelled = true;
  auto done = outcome();
  // With a 100 ms tick, one second leaves a wide margin.
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AccountError{AccountError::Cancelled{}});
}

TEST_F(ListenerTest, CancellingEndsTheWaitAlsoWhileAConnectionStalls) {
  start();
  // The stalled connection's own end is five seconds away, but the wake time is capped at one
  // tick, so the flag is still checked.
  int stalled = testing::connect_silently(port);
  ASSERT_GE(stalled, 0);
  std::this_thread::sleep_for(300ms);
  const Clock::time_point asked = Clock::now();
  cancelled = true;
  auto done = outcome();
  EXPECT_LT(Clock::now() - asked, 1s);
  ::close(stalled);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AccountError{AccountError::Cancelled{}});
}

TEST_F(ListenerTest, AShortWaitTimesOut) {
  // A 300 ms deadline with a stalled connection: TimedOut comes long before the connection's own
  // five-second limit.
  start(300ms);
  int stalled = testing::connect_silently(port);
  auto done = outcome();
  ::close(stalled);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AccountError{AccountError::TimedOut{}});
}

TEST(CallbackQuery, DecodesItsPairs) {
  struct Case {
    std::string_view query;
    QueryPairs pairs;
  };
  // "%c3%A9" mixes hex cases, "%ff" is a lone invalid byte, and "%e2%82" is a cut-off sequence. In
  // "&&a&=v&b=1=2&", empty pieces are skipped, "a" gets an empty value, "=v" an empty name, and
  // "b" is split at its first "=".
  const std::vector<Case> cases = {
      {"code=a+b&state=x%2By", {{"code", "a b"}, {"state", "x+y"}}},
      {"a=%", {{"a", "%"}}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%zz%41", {{"a", "%zzA"}}},
      {"a=%c3%A9", {{"a", "\u00e9"}}},
      {"a=%ff", {{"a", "\ufffd"}}},
      {"a=%e2%82", {{"a", "\ufffd"}}},
      {"&&a&=v&b=1=2&", {{"a", ""}, {"", "v"}, {"b", "1=2"}}},
      {"n%61me=x", {{"name", "x"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_callback_query(c.query), c.pairs) << c.query;
  // Only the first pair with a name counts.
  EXPECT_EQ(query_value({{"a", "1"}, {"a", "2"}}, "a"), "1");
  EXPECT_EQ(query_value({{"a", "1"}}, "b"), std::nullopt);
}

TEST(QueryText, EncodesValuesOnly) {
  // "+" and "/" are encoded, while "-", ".", "_", "~", letters and digits are kept.
  EXPECT_EQ(query_text({{"scope", "openid email"},
                        {"redirect_uri", "http://127.0.0.1:5/callback"},
                        {"a_b", "-._~Az09+/"}}),
            "scope=openid%20email&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&a_b=-._~Az09%2B%2F");
}

TEST(Pkce, MakesTheS256Challenge) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto pair = make_pkce_pair();
  ASSERT_TRUE(pair);
  // 32 random bytes give 43 characters without padding.
  EXPECT_EQ(pair->verifier.size(), 43u);
  EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
  // Each call draws new bytes, so two verifiers differ.
  EXPECT_NE(make_pkce_pair()->verifier, pair->verifier);
}

}  // namespace
}  // namespace morvel::cloud
