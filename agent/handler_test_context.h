// A handler context over a fresh temporary index, with the output channel's
// receiving end kept so tests can read the events a method published.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/handler.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent::testing {

// Opens the same index file twice. The read-write connection goes to each request, and ctx points
// at the read-only one.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rw_conn = db::open_index(dir.path() / "index.db");
    ASSERT_TRUE(rw_conn) << rw_conn.error().text();
    rw = std::move(*rw_conn);
    auto ro_conn = db::open_index_read_only(dir.path() / "index.db");
    ASSERT_TRUE(ro_conn) << ro_conn.error().text();
    ro = std::move(*ro_conn);
    // The sending end goes to ctx.out and the receiving end stays in the fixture, so published()
    // can drain what methods sent.
    auto [tx, rx] = make_channel<std::string>();
    out_rx = std::move(rx);
    ctx.index_path = dir.path() / "index.db";
    ctx.models_path = dir.path() / "models";
    ctx.read_only = &ro;
    ctx.out = std::move(tx);
  }

  Result<proto::Json> call(const std::string& method, proto::Json params = nullptr) {
    auto matched = proto::match_request(proto::Request{1, method, std::move(params)});
    // A request that matches no method fails here with the match error, before any handler runs.
    if (!matched) return fail(matched.error());
    return handle_request(ctx, *matched, rw);
  }
  proto::Json ok(const std::string& method, proto::Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    // When the call fails, the placeholder "<failed>" is returned so the test can go on after the
    // expectation has recorded the failure.
    return r ? *r : proto::Json("<failed>");
  }
  std::string error(const std::string& method, proto::Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_FALSE(r) << method << " answered " << r->dump();
    // Gives the empty text when the call succeeded despite the expectation.
    return r ? "" : r.error().text();
  }
  // Every line published since the last look.
  std::vector<std::string> published() {
    std::vector<std::string> lines;
    while (auto line = out_rx.try_recv()) lines.push_back(*line);
    return lines;
  }
  // Makes writes to the setting table fail from now on.
  void break_settings() {
    // Temporary triggers exist only on this connection. Each insert or update of setting aborts
    // with the text 'disk is full'.
    ASSERT_TRUE(rw.exec("CREATE TEMP TRIGGER no_insert BEFORE INSERT ON setting BEGIN SELECT RAISE(ABORT, "
                        "'disk is full'); END; CREATE TEMP TRIGGER no_update BEFORE UPDATE ON setting BEGIN "
                        "SELECT RAISE(ABORT, 'disk is full'); END;"));
  }
  std::optional<std::string> stored(std::string_view key) {
    auto r = db::get_setting(rw, key);
    EXPECT_TRUE(r);
    // A failed read gives nothing once the expectation has recorded the failure.
    return r ? *r : std::nullopt;
  }

  morvel::testing::TempDir dir;
  db::Connection rw;
  db::Connection ro;
  proto::OutputReceiver out_rx;
  HandlerContext ctx;
};

}  // namespace morvel::agent::testing
