// The one request-loop fixture: the request loop on its own thread over a
// fresh index, with the services record, the request channel, the output
// channel and the sync worker's commands in the test's hands. Lines go in as
// a transport hands them over (read once, with the client they came from), so
// tests go through decoding, matching, the handler and the sync notice
// exactly as a client's requests do.
//
//   RequestLoop loop([](Services& s) { s.write_gate->close(); });
//   EXPECT_EQ(loop.call("status")["phase"], "idle");
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/serve/requests.h"
#include "cloud/sync.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "proto/message.h"
#include "proto/request.h"

namespace morvel::agent::testing {

class RequestLoop {
 public:
  // `adjust` may set what the loop is given before it starts.
  explicit RequestLoop(std::function<void(Services&)> adjust = {}, RequestLoopOptions options = {}) {
    index_ = dir_.file("index.db");
    auto conn = db::open_index(index_);  // migrated before the loop opens read-only
    EXPECT_TRUE(conn) << conn.error().text();
    if (conn) db = std::move(*conn);

    auto [tx, rx] = make_request_channel();
    requests_ = tx;
    auto [otx, orx] = make_channel<proto::OutgoingLine>();
    out_ = std::move(orx);
    auto [sync, commands] = cloud::make_sync();
    sync_rx_ = std::move(commands);

    services.index_path = index_;
    services.cache_path = dir_.file("cache");
    services.models_path = dir_.file("models");
    services.out = otx;
    services.cloud_sync = sync;
    services.indexing_status = [](db::Connection&) -> Result<proto::Json> { return proto::Json{{"phase", "idle"}}; };
    if (adjust) adjust(services);
    thread_ = std::thread([this, rx = std::move(rx), options]() mutable {
      result_ = run_requests(services, std::move(rx), options);
      done_ = true;
    });
  }
  ~RequestLoop() {
    end();
    requests_ = {};
    if (thread_.joinable()) thread_.join();
  }
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // A line as a client wrote it, read as the stdio transport reads it.
  void send(std::string_view line, proto::Route from = {}) {
    requests_.send(RequestItem::request(from, proto::read_request(line)));
  }
  // The end marker: end of input, or no client left.
  void end() { requests_.send(RequestItem::end_marker()); }
  // Waits for the loop to end by itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // How run_requests returned, once it has.
  const std::optional<Result<void>>& result() const { return result_; }

  // The next line the loop put out, replies and events alike.
  std::optional<proto::OutgoingLine> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return out_.recv_for(wait).item;
  }
  std::optional<std::string> next_text(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto line = next(wait);
    return line ? std::optional<std::string>(line->text) : std::nullopt;
  }

  // The reply to one request: its "result", or {"error": text}.
  proto::Json call(const std::string& method, const proto::Json& params = nullptr) {
    std::string line = reply_line(method, params);
    if (line.empty()) return nullptr;
    proto::Json reply = proto::Json::parse(line);
    return reply.contains("result") ? reply["result"] : proto::Json{{"error", reply["error"]}};
  }
  // The whole reply line to one request, byte for byte as a client reads it;
  // events put out meanwhile are skipped. Empty when no reply came.
  std::string reply_line(const std::string& method, const proto::Json& params = nullptr) {
    proto::Json request{{"id", ++id_}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    send(request.dump());
    for (;;) {
      auto line = next();
      if (!line) {
        ADD_FAILURE() << "no reply to " << method;
        return {};
      }
      if (line->reply_to) return line->text;
    }
  }
  // The error text of a reply that failed; empty when it did not fail.
  static std::string error_of(const proto::Json& reply) {
    return reply.is_object() && reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                                       : "";
  }

  // How many local-change notices sync received since the last look.
  int sync_changes() {
    int n = 0;
    while (auto c = sync_rx_.try_recv()) n += c->kind == cloud::SyncCommand::LocalChange;
    return n;
  }

  void exec(const std::string& sql) {
    auto r = db.exec(sql);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }
  int64_t count(const std::string& sql) { return db.query_int64(sql)->value_or(-1); }
  const std::string& index() const { return index_; }

 private:
  morvel::testing::TempDir dir_;
  std::string index_;

 public:
  db::Connection db;  // the test's own read-write connection
  Services services;  // set before the loop starts; its handles may be used after

 private:
  RequestSender requests_;
  proto::OutputReceiver out_;
  Receiver<cloud::SyncRequest> sync_rx_;
  std::optional<Result<void>> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  int64_t id_ = 0;
};

}  // namespace morvel::agent::testing
