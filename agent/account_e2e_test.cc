// The cloud account through the built agent's socket, against the loopback
// cloud service and identity provider, with a scripted browser: signing in,
// accepting the terms, a second computer, a restart, signing out, and a log
// at debug level that keeps every sign-in secret out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/agent_env.h"
#include "agent/testing/socket_client.h"
#include "cloud/testing/browser.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/test_support.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using cloud::testing::FakeCloud;
using cloud::testing::kEmail;

constexpr const char* kAgent = MORVEL_AGENT_BINARY;

// One computer: its own library folder, its agent in socket mode against the
// fake, and one client on the socket.
class Computer {
 public:
  explicit Computer(const FakeCloud& fake) : fake_(fake) {}
  ~Computer() {
    if (agent_) agent_->kill();
  }

  void start() {
    SpawnOptions o;
    o.argv = {kAgent,         "--index",  dir_.file("data/index.db"), "--cache", dir_.file("data/cache"),
              "--models",     dir_.file("data/models"), "--logs", dir_.file("logs"), "--socket", socket()};
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    testing::isolate_agent(o, dir_.file("no-decoder"),
                           {{"MORVEL_LOG", "debug"}, {"MORVEL_CLOUD_URL", fake_.base_url() + "/"}});
    auto started = Process::spawn(o);
    ASSERT_TRUE(started) << started.error().text();
    agent_.emplace(std::move(*started));
    ASSERT_TRUE(connect()) << "the agent's socket took no client";
    pending_.clear();
  }

  // Asks the agent to quit and waits for its end.
  void quit() {
    (void)client_->send_line(R"({"id":0,"method":"quit"})");
    auto out = agent_->read_all(60s);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->status.success()) << out->status.text();
    agent_.reset();
    client_.reset();
  }

  // The answer to one request; events read meanwhile wait for `event`.
  Json call(const std::string& method, Json params = Json::object()) {
    const int id = ++last_id_;
    Json request = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    EXPECT_TRUE(client_->send_line(request.dump()));
    for (;;) {
      auto line = client_->read_line(30s);
      if (!line) {
        ADD_FAILURE() << "no answer to " << method;
        return nullptr;
      }
      Json message = Json::parse(*line);
      if (message.contains("id") && message["id"] == id) {
        EXPECT_FALSE(message.contains("error")) << *line;
        return message.value("result", Json());
      }
      pending_.push_back(std::move(message));
    }
  }

  // The first "account" event's data that matches, waiting a generous time;
  // the events before it are passed over.
  Json account_event(const std::function<bool(const Json&)>& match, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      while (!pending_.empty()) {
        Json message = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (message.value("event", "") == "account" && match(message["data"])) return message["data"];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto line = client_->read_line(left);
      if (!line) break;
      pending_.push_back(Json::parse(*line));
    }
    ADD_FAILURE() << "no account event: " << what;
    return nullptr;
  }
  Json account_in(const std::string& state) {
    return account_event([&](const Json& s) { return s["state"] == state && s["busy"] == false; }, state);
  }

  // Signs in through the browser; gives the status the sign-in ends with.
  Json sign_in(const std::string& email) {
    Json answer = call("signIn");
    EXPECT_EQ(answer["busy"], true);
    Json waiting = account_event([](const Json& s) { return s["signInUrl"].is_string(); }, "a sign-in URL");
    if (!waiting.is_object()) return nullptr;
    EXPECT_EQ(waiting["state"], "signingIn");
    auto page = cloud::testing::sign_in_with_browser(fake_, waiting["signInUrl"].get<std::string>(), email);
    EXPECT_EQ(page.status, 200) << page.head;
    return account_event([](const Json& s) { return s["busy"] == false && s["state"] != "signingIn"; },
                         "the end of the sign-in");
  }

  std::vector<std::string> cloud_secret_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.file("data"))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("cloud-")) found.push_back(name);
    }
    return found;
  }

  std::string log() const {
    std::ifstream in(dir_.file("logs/agent.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string socket() const { return dir_.file("agent.sock"); }
  // The socket is made before the agent listens on it: a refused client
  // tries again.
  bool connect() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      client_ = std::make_unique<testing::LineClient>(socket());
      if (client_->connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const FakeCloud& fake_;
  morvel::testing::TempDir dir_;
  std::optional<Process> agent_;
  std::unique_ptr<testing::LineClient> client_;
  std::vector<Json> pending_;
  int last_id_ = 0;
};

// The value of a form or query field in `text` ("a=1&b=2"), still encoded.
std::optional<std::string> field_of(const std::string& text, const std::string& name) {
  std::stringstream pieces(text);
  for (std::string piece; std::getline(pieces, piece, '&');) {
    if (piece.starts_with(name + "=")) return piece.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Every secret of a sign-in that crossed the fake: codes, verifiers, states
// and nonces, refresh and access tokens.
std::vector<std::string> secrets_seen_by(const FakeCloud& fake) {
  std::vector<std::string> secrets;
  for (const auto& r : fake.requests()) {
    for (const char* name : {"code", "code_verifier", "refresh_token", "token", "state", "nonce"}) {
      if (auto v = field_of(r.body, name)) secrets.push_back(*v);
      if (auto v = field_of(r.query, name)) secrets.push_back(*v);
    }
    const std::string bearer = r.header("authorization");
    if (bearer.starts_with("Bearer ")) secrets.push_back(bearer.substr(7));
  }
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 16; });
  return secrets;
}

TEST(AccountEndToEnd, SignInTermsASecondComputerARestartAndSignOut) {
  FakeCloud fake;
  fake.add_account(kEmail);

  // A new account: the sign-in waits for the terms, which register this
  // computer.
  Computer den(fake);
  ASSERT_NO_FATAL_FAILURE(den.start());
  Json first = den.call("account");
  EXPECT_EQ(first["state"], "signedOut");
  EXPECT_EQ(first["server"], fake.base_url());
  Json terms = den.sign_in(kEmail);
  ASSERT_EQ(terms["state"], "needsTerms") << terms;
  ASSERT_TRUE(terms["termsVersion"].is_string());
  EXPECT_EQ(den.call("acceptTerms", {{"version", terms["termsVersion"]}})["busy"], true);
  Json signed_in = den.account_in("signedIn");
  EXPECT_EQ(signed_in["email"], kEmail);
  ASSERT_EQ(signed_in["devices"].size(), 1u);
  EXPECT_EQ(signed_in["devices"][0]["id"], signed_in["thisDevice"]);
  EXPECT_EQ(signed_in["devices"][0]["platform"], "linux");
  EXPECT_EQ(signed_in["devices"][0]["current"], true);
  EXPECT_EQ(signed_in["problem"], nullptr);

  // A second computer on the account registers at once.
  Computer study(fake);
  ASSERT_NO_FATAL_FAILURE(study.start());
  Json second = study.sign_in(kEmail);
  ASSERT_EQ(second["state"], "signedIn") << second;
  ASSERT_EQ(second["devices"].size(), 2u);
  EXPECT_NE(second["thisDevice"], signed_in["thisDevice"]);
  ASSERT_NO_FATAL_FAILURE(study.quit());

  // A restart is still signed in, and its refresh sees both computers.
  ASSERT_NO_FATAL_FAILURE(den.quit());
  ASSERT_NO_FATAL_FAILURE(den.start());
  Json restarted = den.call("account");
  EXPECT_EQ(restarted["state"], "signedIn");
  EXPECT_EQ(restarted["thisDevice"], signed_in["thisDevice"]);
  // A refresh that ended before this client connected sent its event to no
  // one; the answer then holds what it saw.
  const bool refreshed_already = restarted["busy"] == false && restarted["devices"].size() == 2;
  Json refreshed = refreshed_already ? restarted : den.account_in("signedIn");
  EXPECT_EQ(refreshed["devices"].size(), 2u);

  // Signing out leaves no cloud secret behind.
  EXPECT_FALSE(den.cloud_secret_files().empty());
  den.call("signOut");
  Json out = den.account_in("signedOut");
  EXPECT_EQ(out["thisDevice"], nullptr);
  EXPECT_TRUE(out["devices"].empty());
  EXPECT_EQ(den.cloud_secret_files(), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(den.quit());

  // Debug logging shows the work, never a secret of it.
  const std::string log = den.log() + study.log();
  EXPECT_NE(log.find("morvel_cloud"), std::string::npos);
  const auto secrets = secrets_seen_by(fake);
  EXPECT_GE(secrets.size(), 6u);
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
}

}  // namespace
}  // namespace morvel::agent
