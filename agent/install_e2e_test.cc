// The installed programs, run as a user runs them: this build laid out with
// `cmake --install` in a fresh prefix, and the agent started from there with
// the README's command line and none of the variables that point it at its
// helpers, so it must find every one of them beside itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/socket_client.h"
#include "core/process.h"
#include "core/testing/run_tool.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Every variable that would point the agent away from its own layout or
// change what it logs or where it syncs; and the display, so that the shell
// it starts from beside itself ends at once instead of opening a window.
const std::vector<std::string> kUnsetVariables = {
    "MORVEL_DECODE", "MORVEL_SHELL", "MORVEL_WAKE", "MORVEL_VOICE", "MORVEL_SPEAK", "MORVEL_BUNDLED_MODELS",
    "MORVEL_LOG", "MORVEL_SEAL_LOGS", "MORVEL_CLOUD_URL", "MORVEL_FAKE_SOUND", "LD_LIBRARY_PATH", "DISPLAY",
    "WAYLAND_DISPLAY"};

class InstalledLayoutTest : public ::testing::Test {
 protected:
  // One install for the whole suite: the programs are large.
  static void SetUpTestSuite() {
    prefix_ = new morvel::testing::TempDir;
    auto installed = morvel::testing::run_tool(
        {MORVEL_CMAKE_COMMAND, "--install", MORVEL_BUILD_DIR, "--prefix", prefix_->path().string(), "--strip"});
    install_error_ = installed ? "" : installed.error().text();
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_error_, "") << "the install failed"; }

  static fs::path prefix() { return prefix_->path(); }

  // The models folder's "runtime" with the inference runtime alone in it, as
  // a user installs it: the agent points the wake and speech helpers there.
  fs::path runtime_folder() const {
    const fs::path runtime = work_.path() / "models" / "runtime";
    fs::create_directories(runtime);
    fs::copy_file(MORVEL_ONNXRUNTIME_LIBRARY, runtime / "libonnxruntime.so", fs::copy_options::skip_existing);
    return runtime;
  }

  morvel::testing::TempDir work_;

 private:
  static inline morvel::testing::TempDir* prefix_ = nullptr;
  static inline std::string install_error_;
};

// What the dynamic loader makes of `file`; the output of ldd.
std::string loader_view(const fs::path& file, const fs::path& runtime) {
  SpawnOptions o;
  o.argv = {"/usr/bin/ldd", file.string()};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  o.unset_env = kUnsetVariables;
  o.set_env = {{"LD_LIBRARY_PATH", runtime.string()}};
  auto p = Process::spawn(o);
  if (!p) return "ldd did not start: " + p.error().text();
  auto out = p->read_all(30s);
  if (!out) return "ldd: " + out.error().text();
  return out->out + out->err;
}

TEST_F(InstalledLayoutTest, EveryProgramAndLibraryLoadsFromTheInstalledLayout) {
  const fs::path runtime = runtime_folder();
  struct Case {
    const char* file;
    bool program;
  };
  const Case cases[] = {
      {"bin/morvel-agent", true}, {"bin/morvel-decode", true}, {"bin/morvel-shell", true},
      {"bin/morvel-wake", true},  {"bin/morvel-voice", true},  {"bin/morvel-speak", true},
      {"lib/libmorvel-echo.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = prefix() / c.file;
    ASSERT_TRUE(fs::is_regular_file(file));
    if (c.program) {
      EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    // Each finds its own libraries with nothing but the runtime folder the
    // agent gives the helpers that load the inference runtime.
    const std::string view = loader_view(file, runtime);
    EXPECT_EQ(view.find("not found"), std::string::npos) << view;
    EXPECT_EQ(view.find("not a dynamic executable"), std::string::npos) << view;
  }
  EXPECT_TRUE(fs::is_regular_file(prefix() / "share/morvel/places/places.tsv"));
  EXPECT_TRUE(fs::is_regular_file(prefix() / "share/doc/morvel/NOTICE"));
}

// The client side of the socket: the test's own connection, which keeps the
// agent serving while the test runs.
class Client {
 public:
  explicit Client(const std::string& socket) : socket_(socket) {}

  bool connect(std::chrono::milliseconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      line_.emplace(socket_);
      if (line_->connected()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Sends one request and reads up to its reply; events before it are passed over.
  std::optional<Json> request(const std::string& method, const Json& params = Json::object()) {
    const int id = ++last_id_;
    if (!line_->send_line(Json{{"id", id}, {"method", method}, {"params", params}}.dump())) return std::nullopt;
    while (auto line = line_->read_line(30s)) {
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("id", -1) == id) return j;
    }
    return std::nullopt;
  }

  // Asks for "status" until `done` holds, for at most two minutes; the last status.
  Json wait_for_status(bool (*done)(const Json&)) {
    Json status;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      auto reply = request("status");
      if (!reply || !reply->contains("result")) return reply.value_or(Json());
      status = (*reply)["result"];
      if (done(status)) break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

 private:
  std::string socket_;
  std::optional<testing::LineClient> line_;
  int last_id_ = 0;
};

// The README's one line from a shell: a request piped through socat. What
// socat printed: the greeting, then the answer.
std::string ask_from_a_shell(const std::string& socket, const std::string& request) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "printf '%s\\n' \"$1\" | socat -t 2 - UNIX-CONNECT:\"$2\",shut-none", "sh", request, socket};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  if (!p) return p.error().text();
  auto out = p->read_all(30s);
  if (!out) return out.error().text();
  return out->out + out->err;
}

TEST_F(InstalledLayoutTest, TheInstalledAgentFindsItsHelpersAndDecodesHeic) {
  const fs::path data = work_.path() / "data";
  const fs::path photos = work_.path() / "Pictures";
  fs::create_directories(photos);
  // A red photo as a phone keeps it: HEIC, written by heif-enc.
  const fs::path png = work_.path() / "umbrella.png";
  ASSERT_TRUE(morvel::testing::run_tool({"/usr/bin/convert", "-size", "640x480", "xc:rgb(205,20,30)", png.string()}));
  ASSERT_TRUE(morvel::testing::run_tool({"/usr/bin/heif-enc", "-q", "80", "-o", (photos / "umbrella.heic").string(),
                                         png.string()}));

  const std::string socket = (data / "agent.sock").string();
  fs::create_directories(data);
  SpawnOptions o;
  o.argv = {(prefix() / "bin/morvel-agent").string(),
            "--index", (data / "index.db").string(),
            "--cache", (data / "cache").string(),
            "--models", (data / "models").string(),
            "--places", (prefix() / "share/morvel/places").string(),
            "--socket", socket};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Pipe;
  o.unset_env = kUnsetVariables;
  // The library key stays beside the index, out of this account's keyring.
  o.set_env = {{"MORVEL_KEYRING", "0"}};
  auto agent = Process::spawn(o);
  ASSERT_TRUE(agent) << agent.error().text();

  Client client(socket);
  ASSERT_TRUE(client.connect());
  auto added = client.request("addFolder", {{"path", photos.string()}});
  ASSERT_TRUE(added && added->contains("result")) << (added ? added->dump() : "no reply");
  const Json status =
      client.wait_for_status([](const Json& s) { return s["total"] == 1 && s["complete"] == true; });
  EXPECT_EQ(status["indexed"], 1) << status.dump();
  EXPECT_EQ(status["failed"], 0) << status.dump();

  // Its colours came from its decoded pixels.
  auto red = client.request("search", {{"query", "red"}});
  ASSERT_TRUE(red && red->contains("result")) << (red ? red->dump() : "no reply");
  const Json& found = (*red)["result"]["photos"];
  ASSERT_EQ(found.size(), 1u) << red->dump();
  EXPECT_EQ(found[0]["name"], "umbrella.heic");
  EXPECT_EQ(found[0]["width"], 640);
  EXPECT_EQ(found[0]["height"], 480);
  EXPECT_EQ(found[0]["why"], Json::array({"colour"})) << red->dump();

  const std::string answered = ask_from_a_shell(socket, R"({"id":1,"method":"status"})");
  EXPECT_EQ(answered.rfind(R"({"event":"agent")", 0), 0u) << answered;
  EXPECT_NE(answered.find(R"({"id":1,"result":{"canRunModels":)"), std::string::npos) << answered;

  ASSERT_TRUE(client.request("quit"));
  auto rest = agent->read_all(60s);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_TRUE(rest->status.success()) << rest->status.text() << "\n" << rest->err;
  EXPECT_NE(rest->err.find("started the shell"), std::string::npos) << rest->err;
  EXPECT_EQ(rest->err.find("is missing"), std::string::npos) << rest->err;
  EXPECT_EQ(rest->err.find("HEIC is not decoded"), std::string::npos) << rest->err;
}

}  // namespace
}  // namespace morvel::agent
