#include "agent/serve/request_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;

// Sends "<client>:<n>" as request n of a client.
void send_request(const RequestSender& tx, uint64_t client, int n) {
  const std::string line = R"({"id":)" + std::to_string(n) + R"(,"method":"status"})";
  ASSERT_TRUE(tx.send(RequestItem::request(proto::Route{client}, proto::read_request(line))));
}

// What the loop takes, while anything is queued: "<client>:<id>", or "end".
std::vector<std::string> taken_order(RequestReceiver& rx) {
  std::vector<std::string> taken;
  for (;;) {
    auto got = rx.recv_for(0ms);
    if (!got.item) return taken;
    if (got.item->end) {
      taken.push_back("end");
    } else {
      taken.push_back(std::to_string(got.item->from.client) + ":" + std::to_string(got.item->read.request->id));
    }
  }
}

struct Sent {
  uint64_t client;
  int first, last;  // requests first..last of the client, in that order
};

struct FairCase {
  const char* name;
  std::vector<Sent> sent;  // in the order they were sent
  std::vector<std::string> taken;
  friend void PrintTo(const FairCase& c, std::ostream* os) { *os << c.name; }
};

class RequestChannelOrder : public ::testing::TestWithParam<FairCase> {};

TEST_P(RequestChannelOrder, ClientsTakeTurnsAndEachKeepsItsOwnOrder) {
  auto [tx, rx] = make_request_channel();
  for (const Sent& s : GetParam().sent)
    for (int n = s.first; n <= s.last; ++n) send_request(tx, s.client, n);
  EXPECT_EQ(taken_order(rx), GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestChannelOrder,
    ::testing::Values(
        FairCase{"OneClientInItsOwnOrder", {{1, 1, 3}}, {"1:1", "1:2", "1:3"}},
        // A burst sent first holds the other clients back by one request
        // each, not by the whole burst.
        FairCase{"ABurstSharesTheLoop",
                 {{1, 1, 6}, {2, 1, 1}, {3, 1, 2}},
                 {"1:1", "2:1", "3:1", "1:2", "3:2", "1:3", "1:4", "1:5", "1:6"}},
        // Requests a client sends later join its own lane, not the end of
        // everyone's.
        FairCase{"LaterRequestsJoinTheirClientsLane", {{1, 1, 2}, {2, 1, 2}, {1, 3, 3}},
                 {"1:1", "2:1", "1:2", "2:2", "1:3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestChannel, TheEndMarkerStaysBehindWhatItsClientSentBefore) {
  auto [tx, rx] = make_request_channel();
  send_request(tx, 0, 1);
  send_request(tx, 0, 2);
  ASSERT_TRUE(tx.send(RequestItem::end_marker()));
  EXPECT_EQ(taken_order(rx), (std::vector<std::string>{"0:1", "0:2", "end"}));
}

TEST(RequestChannel, ARefusedClientIsServedWhatItSentBeforeAndNothingAfter) {
  auto [tx, rx] = make_request_channel();
  send_request(tx, 1, 1);
  send_request(tx, 2, 1);
  send_request(tx, 1, 2);
  tx.refuse_from(1);
  send_request(tx, 1, 3);  // taken by the channel, served never
  send_request(tx, 2, 2);
  EXPECT_EQ(taken_order(rx), (std::vector<std::string>{"1:1", "2:1", "1:2", "2:2"}));
  tx.forget_client(1);
  EXPECT_TRUE(taken_order(rx).empty());
}

TEST(RequestChannel, TheLoopSeesTheEndOnceEverySenderIsGoneAndSendsFailOnceItIs) {
  auto [tx, rx] = make_request_channel();
  RequestSender copy = tx;
  send_request(copy, 1, 1);
  tx = {};
  copy = {};
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->read.request->id, 1);
  EXPECT_FALSE(rx.recv());
  EXPECT_TRUE(rx.recv_for(0ms).closed);

  auto [tx2, rx2] = make_request_channel();
  { RequestReceiver gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(RequestItem::end_marker()));
}

TEST(RequestChannel, AWaitingLoopWakesForAnItemFromAnotherThread) {
  auto [tx, rx] = make_request_channel();
  std::thread sender([tx = tx] { send_request(tx, 4, 9); });
  auto got = rx.recv_for(30s);
  sender.join();
  ASSERT_TRUE(got.item);
  EXPECT_EQ(got.item->from.client, 4u);
}

// A client sending without end waits at its lane's bound (the count of
// requests, or their bytes) until the loop takes from the lane; other clients
// never wait for it, and a wait ends when the client is refused or the loop
// is gone.
TEST(RequestChannel, ASenderWaitsAtItsLanesBoundAndOnlyThere) {
  struct BoundCase {
    LaneBound bound;
    int fill;  // the requests that fit before the bound
  };
  // An empty lane takes one request whatever its size.
  for (const BoundCase c : {BoundCase{{.items = 2, .bytes = 1 << 20}, 2}, BoundCase{{.items = 100, .bytes = 1}, 1}}) {
    auto [tx, rx] = make_request_channel(c.bound);
    auto send_sized = [&tx = tx](uint64_t client, int n) {
      const std::string line = R"({"id":)" + std::to_string(n) + R"(,"method":"status"})";
      return tx.send(RequestItem::request(proto::Route{client}, proto::read_request(line), line.size()));
    };
    for (int n = 1; n <= c.fill; ++n) ASSERT_TRUE(send_sized(1, n));
    std::atomic<bool> sent{false};
    std::thread waiting([&] {
      EXPECT_TRUE(send_sized(1, 99));
      sent = true;
    });
    ASSERT_TRUE(send_sized(2, 1)) << "another client's lane has room";
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent) << "the lane is at its bound";
    auto first = rx.recv_for(0ms);
    ASSERT_TRUE(first.item);
    waiting.join();
    EXPECT_TRUE(sent);
    const auto order = taken_order(rx);
    EXPECT_EQ(order.back(), "1:99") << "the waiting request joins its lane once there is room";
  }

  auto [tx, rx] = make_request_channel(LaneBound{.items = 1});
  send_request(tx, 1, 1);
  std::thread refused([tx = tx] { EXPECT_TRUE(tx.send(RequestItem::request(proto::Route{1}, {}, 0))); });
  tx.refuse_from(1);
  refused.join();
  send_request(tx, 2, 1);
  std::thread left([tx = tx] { EXPECT_FALSE(tx.send(RequestItem::request(proto::Route{2}, {}, 0))); });
  { RequestReceiver gone = std::move(rx); }
  left.join();
}

}  // namespace
}  // namespace morvel::agent
