// The one request-handler fixture: a handler context over a fresh index in a
// temporary folder, with every channel the branches write to in the test's
// hands (outgoing lines, the indexer's wakes, upkeep's jobs) and the services
// the frame always has (indexing control, pace, upkeep, downloads) in the
// services record the context refers to. Calls go
// through the method matcher, so parameters are read as a client's would be.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/serve/handler.h"
#include "agent/index/power.h"
#include "agent/upkeep/upkeep.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent::testing {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_index(index_path());
    ASSERT_TRUE(opened) << opened.error().text();
    rw = std::move(*opened);
    auto ro_opened = db::open_index_read_only(index_path());
    ASSERT_TRUE(ro_opened) << ro_opened.error().text();
    ro = std::move(*ro_opened);

    auto [otx, orx] = make_channel<proto::OutgoingLine>();
    services.out = otx;
    out = std::move(orx);
    auto [wtx, wrx] = make_channel<IndexerWake>();
    services.indexer_wake = wtx;
    wakes = std::move(wrx);
    services.index_path = index_path();
    services.models_path = dir.path() / "models";
    services.control = std::make_shared<IndexControl>();
    services.power = std::make_shared<PowerState>();
    services.power->control = services.control;
    services.upkeep = std::make_shared<Upkeep>();
    auto [jtx, jrx] = make_channel<UpkeepJob>();
    services.upkeep->jobs = jtx;
    jobs = std::move(jrx);
    services.downloads = std::make_shared<DownloadSet>();
  }

  std::filesystem::path index_path() const { return dir.path() / "index.db"; }

  Result<proto::Json> call(const std::string& method, proto::Json params = nullptr) {
    auto matched = proto::match_request(proto::Request{1, method, std::move(params)});
    if (!matched) return std::unexpected(matched.error());
    return handle_request(ctx, *matched, rw);
  }
  // The value of a call that must succeed.
  proto::Json ok(const std::string& method, proto::Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : proto::Json("<failed>");
  }
  // The same, as the compact JSON text a client reads.
  std::string ok_text(const std::string& method, proto::Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? proto::json_text(*r) : std::string();
  }
  // The error text of a call that must fail.
  std::string error(const std::string& method, proto::Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_FALSE(r) << method << " answered " << (r ? proto::json_text(*r) : "");
    return r ? std::string() : r.error().text();
  }

  // Every line published since the last look, in order.
  std::vector<std::string> published() {
    std::vector<std::string> lines;
    while (auto line = out.try_recv()) lines.push_back(line->text);
    return lines;
  }
  std::vector<IndexerWake> drain_wakes() {
    std::vector<IndexerWake> found;
    while (auto w = wakes.try_recv()) found.push_back(*w);
    return found;
  }
  std::vector<UpkeepJob> drain_jobs() {
    std::vector<UpkeepJob> found;
    while (auto j = jobs.try_recv()) found.push_back(*j);
    return found;
  }

  void exec(const std::string& sql) {
    auto r = rw.exec(sql);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }
  // Makes writes to the setting table fail from now on.
  void break_settings() {
    exec("CREATE TEMP TRIGGER no_insert BEFORE INSERT ON setting BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"
         "CREATE TEMP TRIGGER no_update BEFORE UPDATE ON setting BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  }
  std::optional<std::string> stored(std::string_view key) {
    auto r = db::get_setting(rw, key);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  morvel::testing::TempDir dir;
  db::Connection rw, ro;
  Services services;  // what the branches reach; tests add the services they need
  HandlerContext ctx{services, &ro, Hemisphere::North};
  proto::OutputReceiver out;
  Receiver<IndexerWake> wakes;
  Receiver<UpkeepJob> jobs;
};

}  // namespace morvel::agent::testing
