// Built agents on one account for the sync end-to-end tests: each computer
// a library of its own (the same photos, by content hash) and its agent in
// socket mode pointed at the fake service, with a client whose reader thread
// keeps every line; signing in goes through the scripted browser, and
// pairing hands the data key from one computer to another.
//
//   class SyncEndToEnd : public SyncAgentsTest {};   // holds `fake`, its account added
//   Computer a(fake, "a"), b(fake, "b");
//   pair(a, b);
//   a.client().call("tagPhoto", {{"id", 1}, {"name", "Beach"}});
//
// The test target defines MORVEL_AGENT_BINARY, the agent's path.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/synthetic_index.h"
#include "cloud/testing/browser.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/test_support.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/rows.h"

namespace morvel::agent::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using cloud::testing::FakeCloud;
using cloud::testing::kEmail;

inline constexpr const char* kAgent = MORVEL_AGENT_BINARY;
inline constexpr auto kLong = 60s;
inline constexpr int kPhotos = 3;

inline std::string content_hash(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", 0xbeef00 + n);
  return text;
}

// A socket client whose reader thread keeps every line it receives; tests
// wait for replies and events with generous limits.
class Client {
 public:
  explicit Client(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < until) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(20ms);
    }
    if (fd_ >= 0) reader_ = std::thread([this] { read_lines(); });
  }
  ~Client() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  void send(const Json& request) {
    const std::string line = request.dump() + "\n";
    (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }
  // The result of a request that must succeed.
  Json call(const std::string& method, Json params = nullptr) {
    const int64_t id = ++next_id_;
    Json request = {{"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    send(request);
    auto reply = wait([id](const Json& line) { return line.contains("id") && line["id"] == id; });
    EXPECT_TRUE(reply) << method << ": no reply";
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->contains("result")) << method << ": " << reply->dump();
    return reply->value("result", Json());
  }
  // The data of the first event named `name` from line `from` on that
  // matches, waiting up to `timeout` for it.
  std::optional<Json> event(const std::string& name, const std::function<bool(const Json&)>& match,
                            size_t from = 0, std::chrono::milliseconds timeout = kLong) {
    auto line = wait(
        [&](const Json& l) { return l.value("event", "") == name && match(l["data"]); }, from, timeout);
    if (!line) return std::nullopt;
    return (*line)["data"];
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::optional<Json> wait(const std::function<bool(const Json&)>& match, size_t from = 0,
                           std::chrono::milliseconds timeout = kLong) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  void read_lines() {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        Json line = Json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      }
      arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
  }

  int fd_ = -1;
  int64_t next_id_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> lines_;
  bool closed_ = false;
};

// One computer: a library like the benchmarks' (the agent's own key, photos
// of the shared content hashes in a folder that is not there to walk), its
// agent in socket mode pointed at the fake, and a client.
class Computer {
 public:
  Computer(FakeCloud& fake, const std::string& name) : data_(dir_.path() / name) {
    auto key = bench::make_agent_library(data_);
    EXPECT_TRUE(key) << key.error().text();
    if (key) key_ = *key;
    fill_library();  // closed again before the agent opens it
    start(fake);
  }

  void fill_library() {
    auto conn = db::open_index_with_key(index(), &key_);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return;
    EXPECT_TRUE(conn->exec("INSERT INTO folder (id, path, added_at) VALUES (1, '" + (data_ / "away").string() +
                           "', 0)"));
    for (int n = 1; n <= kPhotos; ++n) {
      EXPECT_TRUE(conn->exec("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, "
                             "hash) VALUES (" + std::to_string(n) + ", 1, '" + (data_ / "away").string() + "/" +
                             std::to_string(n) + ".jpg', '" + std::to_string(n) + ".jpg', 'jpg', 1, 0, 0, X'" +
                             content_hash(n) + "')"));
    }
  }

  void start(FakeCloud& fake) {
    SpawnOptions o;
    o.argv = {kAgent, "--index", index().string(), "--cache", (data_ / "cache").string(), "--models",
              (data_ / "models").string(), "--socket", socket().string()};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Inherit;
    o.unset_env = {"MORVEL_LOG", "MORVEL_SEAL_LOGS", "MORVEL_BUNDLED_MODELS"};
    o.set_env = {{"MORVEL_KEYRING", "0"},
                 {"MORVEL_SHELL", "0"},
                 {"MORVEL_POWER", "mains"},
                 {"MORVEL_DECODE", (data_ / "no-decoder").string()},
                 {"MORVEL_CLOUD_URL", fake.base_url()}};
    auto spawned = Process::spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().text();
    agent_.emplace(std::move(*spawned));
    client_ = std::make_unique<Client>(socket().string());
    ASSERT_TRUE(client_->connected());
  }

  // Signs in to `email`'s account through the browser, accepting the terms
  // when asked.
  void sign_in(FakeCloud& fake, const std::string& email = kEmail) {
    const size_t from = client_->count();
    client_->call("signIn");
    auto asked = client_->event("account", [](const Json& s) { return s["signInUrl"].is_string(); }, from);
    ASSERT_TRUE(asked);
    EXPECT_EQ(cloud::testing::sign_in_with_browser(fake, (*asked)["signInUrl"], email).status, 200);
    auto after = client_->event("account", [](const Json& s) {
      return !s["busy"].get<bool>() && (s["state"] == "needsTerms" || s["state"] == "signedIn");
    }, from);
    ASSERT_TRUE(after);
    if ((*after)["state"] == "needsTerms") {
      const size_t later = client_->count();
      client_->call("acceptTerms", {{"version", (*after)["termsVersion"]}});
      ASSERT_TRUE(client_->event("account", [](const Json& s) {
        return s["state"] == "signedIn" && !s["busy"].get<bool>();
      }, later));
    }
    this_device_ = client_->call("account")["thisDevice"].get<std::string>();
  }

  void sign_out() {
    const size_t from = client_->count();
    client_->call("signOut");
    ASSERT_TRUE(client_->event("account", [](const Json& s) { return s["state"] == "signedOut"; }, from));
  }

  // The id of the memory of that name in this library (0 when there is none).
  int64_t memory_id(const std::string& name) {
    auto conn = db::open_index_read_only_with_key(index(), &key_);
    EXPECT_TRUE(conn);
    if (!conn) return 0;
    const db::SqlValue named[] = {name};
    auto id = conn->query_int64("SELECT id FROM collection WHERE name = ?1", named);
    EXPECT_TRUE(id && *id) << "no memory " << name;
    return id && *id ? **id : 0;
  }

  // The next "sync" event from line `from` on that matches.
  std::optional<Json> sync_event(const std::function<bool(const Json&)>& match, size_t from,
                                 std::chrono::milliseconds timeout = kLong) {
    return client_->event("sync", match, from, timeout);
  }
  std::optional<Json> next_up_to_date(size_t from) {
    return sync_event([](const Json& v) { return v["state"] == "upToDate"; }, from);
  }

  // Whether `sql` (one number) reaches `expected` on the agent's index.
  bool index_shows(const std::string& sql, int64_t expected) {
    int64_t last = -1;
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < until) {
      auto conn = db::open_index_read_only_with_key(index(), &key_);
      if (conn) {
        auto n = conn->query_int64(sql);
        if (n && *n) last = **n;
        if (last == expected) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << sql << " gave " << last << ", not " << expected;
    return false;
  }
  std::set<std::string> names(const std::string& sql) {
    std::set<std::string> out;
    auto conn = db::open_index_read_only_with_key(index(), &key_);
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto stmt = conn->prepare(sql);
    if (!stmt) return out;
    auto texts = db::collect_rows(*stmt, [](const db::Row& row) { return row.text(0); });
    EXPECT_TRUE(texts) << texts.error().text();
    if (texts) out.insert(texts->begin(), texts->end());
    return out;
  }

  // Stops the agent where it stands (SIGSTOP), as a closed lid does, and
  // lets it go on again (SIGCONT).
  void pause() { EXPECT_TRUE(agent_->kill(SIGSTOP)); }
  void resume() { EXPECT_TRUE(agent_->kill(SIGCONT)); }
  // Ends the agent at once (SIGKILL), as a power cut does; `start` runs it
  // again.
  void cut_power() {
    client_.reset();
    EXPECT_TRUE(agent_->kill());
    agent_->wait();
  }

  // Returns once the wall clock is past every change of the person's that
  // this computer's index noted, so that a change made next, anywhere, is
  // a later one.
  void wait_past_noted_changes() {
    auto conn = db::open_index_read_only_with_key(index(), &key_);
    ASSERT_TRUE(conn);
    auto latest = conn->query_int64("SELECT max(millis) FROM sync_edit");
    ASSERT_TRUE(latest && *latest) << "no change noted";
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(**latest + 1)));
  }

  // Asks the agent to quit; gives how it ended, within the limit.
  std::optional<ExitStatus> quit(std::chrono::milliseconds limit) {
    client_->send({{"id", 9999}, {"method", "quit"}});
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto status = agent_->try_wait()) return status;
      std::this_thread::sleep_for(20ms);
    }
    agent_->kill();
    agent_->wait();
    return std::nullopt;
  }

  Client& client() { return *client_; }
  const std::string& device() const { return this_device_; }
  fs::path index() const { return data_ / "index.db"; }
  fs::path socket() const { return data_ / "agent.sock"; }

  ~Computer() {
    client_.reset();
    if (agent_ && !agent_->reaped()) {
      agent_->kill();
      agent_->wait();
    }
  }

 private:
  morvel::testing::TempDir dir_;
  fs::path data_;
  vault::Key32 key_{};
  std::optional<Process> agent_;
  std::unique_ptr<Client> client_;
  std::string this_device_;
};

// B signs in; A, which has the key, sees B wait with its code, lists B with
// the same code, and A's approval brings B up to date.
inline void join_by_pairing(FakeCloud& fake, Computer& a, Computer& b) {
  size_t from = b.client().count();
  const size_t a_from = a.client().count();
  b.sign_in(fake);
  b.client().call("syncNow");
  auto waiting = b.sync_event([](const Json& v) { return v["state"] == "waiting" && v["code"].is_string(); }, from);
  ASSERT_TRUE(waiting);
  const std::string code = (*waiting)["code"];
  auto listed = a.sync_event([](const Json& v) { return v["pending"].size() == 1; }, a_from);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["pending"][0]["id"], b.device());
  EXPECT_EQ((*listed)["pending"][0]["code"], code);

  from = b.client().count();
  a.client().call("approveDevice", {{"id", b.device()}});
  ASSERT_TRUE(b.next_up_to_date(from));
}

// A signs in and has the key; B joins by pairing. A sign-in alone starts
// its round.
inline void pair(FakeCloud& fake, Computer& a, Computer& b) {
  const size_t from = a.client().count();
  a.sign_in(fake);
  a.client().call("syncNow");
  ASSERT_TRUE(a.next_up_to_date(from));
  join_by_pairing(fake, a, b);
}

// The fixture of these tests: the fake with one account whose sign-ins
// deliver no vault key, so the data key travels by pairing only.
class SyncAgentsTest : public ::testing::Test {
 protected:
  SyncAgentsTest() {
    fake.add_account(kEmail);
    fake.set_vault_delivery(false);
  }
  void pair(Computer& a, Computer& b) { testing::pair(fake, a, b); }

  FakeCloud fake;
};

}  // namespace morvel::agent::testing
