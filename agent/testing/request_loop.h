// Runs the request loop on its own thread over a fresh index and answers one
// request at a time, so handler tests go through decoding, matching, the
// handler and the sync notice exactly as a client's requests do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/serve/requests.h"
#include "cloud/sync.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "proto/message.h"

namespace morvel::agent::testing {

class RequestLoop {
 public:
  // `adjust` may set what the loop is given (search services, ...).
  explicit RequestLoop(std::function<void(RequestLoopInputs&)> adjust = {}) {
    index_ = dir_.file("index.db");
    auto conn = db::open_index(index_);  // migrated before the loop opens read-only
    EXPECT_TRUE(conn) << conn.error().text();
    if (conn) db = std::move(*conn);

    auto [tx, rx] = make_channel<RequestItem>();
    requests_ = tx;
    auto [otx, orx] = make_channel<std::string>();
    out_ = std::move(orx);
    auto [sync, commands] = cloud::make_sync();
    sync_rx_ = std::move(commands);

    RequestLoopInputs in;
    in.index_path = index_;
    in.cache_path = dir_.file("cache");
    in.models_path = dir_.file("models");
    in.requests = std::move(rx);
    in.out = otx;
    in.cloud_sync = sync;
    if (adjust) adjust(in);
    thread_ = std::thread([in = std::move(in)]() mutable { (void)run_requests(std::move(in)); });
  }
  ~RequestLoop() {
    requests_.send(RequestItem::end_marker());
    requests_ = {};
    if (thread_.joinable()) thread_.join();
  }

  // The reply to one request: its "result" or its "error" member.
  proto::Json call(const std::string& method, const proto::Json& params = nullptr) {
    std::string line = reply_line(method, params);
    if (line.empty()) return nullptr;
    proto::Json reply = proto::Json::parse(line);
    return reply.contains("result") ? reply["result"] : proto::Json{{"error", reply["error"]}};
  }
  // The whole reply line to one request, byte for byte as a client reads it;
  // events published meanwhile are skipped. Empty when no reply came.
  std::string reply_line(const std::string& method, const proto::Json& params = nullptr) {
    proto::Json request{{"id", ++id_}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    requests_.send(RequestItem::request(request.dump()));
    const std::string head = "{\"id\":" + std::to_string(id_) + ",";
    for (;;) {
      auto line = out_.recv_for(std::chrono::seconds(10)).item;
      if (!line) {
        ADD_FAILURE() << "no reply to " << method;
        return {};
      }
      if (line->starts_with(head)) return *line;  // anything else is an event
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

  db::Connection db;  // the test's own read-write connection

 private:
  morvel::testing::TempDir dir_;
  std::string index_;
  RequestSender requests_;
  proto::OutputReceiver out_;
  Receiver<cloud::SyncRequest> sync_rx_;
  std::thread thread_;
  int64_t id_ = 0;
};

}  // namespace morvel::agent::testing
