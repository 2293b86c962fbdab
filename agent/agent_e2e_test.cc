// The built agent program, run as a user would run it: socket and stdio
// mode, the one-agent lock, the socket file, the greeting, the decode probe,
// the shell, and a clean stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/agent_env.h"
#include "agent/testing/fake_program.h"
#include "agent/testing/fake_wake.h"
#include "agent/testing/voice_models.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "scan/testing/exif_writer.h"
#include "scan/testing/images.h"
#include "scan/testing/tar_files.h"
#include "vault/key_slots.h"
#include "vault/seal.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The agent program under test; every spawn in this file starts this path, as the built binary or
// as the last argument of a wrapper.
constexpr const char* kAgent = MORVEL_AGENT_BINARY;

// A library in a temp folder, and the environment every run gets.
class AgentTest : public ::testing::Test {
 protected:
  // The index database path; tests read it to see whether a run created, kept or left alone the
  // library's files.
  std::string index() const { return dir.file("data/index.db"); }
  // The plain stdio-mode command line, in which requests come on standard input and replies and
  // events leave on standard output; socket tests append "--socket" and a path to it.
  std::vector<std::string> serve_args() const {
    return {kAgent, "--index", index(), "--cache", dir.file("data/cache"), "--models", dir.file("data/models")};
  }

  // Starts the agent with all three streams piped, so a test can write requests and read both
  // replies and the log text. isolate_agent gets a decoder path under the temp folder and `env` on
  // top of the base environment.
  Process spawn(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    testing::isolate_agent(o, dir.file("no-decoder"), std::move(env));
    auto p = Process::spawn(o);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  // Runs a stdio agent that is asked to quit at once; gives its whole output.
  ProcessOutput run_stdio_quit(std::vector<std::pair<std::string, std::string>> env = {}) {
    // The quit request goes in before anything is read, so the whole run is start-up followed by
    // an orderly stop; the output holds everything start-up wrote.
    Process agent = spawn(serve_args(), std::move(env));
    EXPECT_TRUE(agent.write("{\"id\":1,\"method\":\"quit\"}\n").has_value());
    auto out = agent.read_all(30s);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
    // On a failed read the caller gets an empty ProcessOutput, whose checks then fail instead of
    // crashing the test.
    return out ? *out : ProcessOutput{};
  }

  // Each test gets a fresh temp folder, so the library, cache, key and socket never carry over
  // between tests.
  morvel::testing::TempDir dir;
};

// Polls every 20 ms until the path exists as a socket. lstat does not follow symlinks, so a link
// to a socket does not count. Client gives up at once on any error other than a refusal, including
// a path that does not exist yet, so tests call this first.
bool wait_for_socket(const std::string& path, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One client connection reading whole lines, with a receive time limit so a
// silent agent fails the test instead of hanging it.
class Client {
 public:
  // The socket file appears when the agent binds it, a moment before it
  // listens; a connection refused in that moment is tried again.
  explicit Client(const std::string& path) {
    // addr is zeroed, so a path shorter than sun_path is followed by a NUL byte.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      // Only a refused connection is retried, for up to 20 s. That is the gap between bind and
      // listen, and also what a stale socket left behind gives. Any other error ends the loop with
      // connected_ false.
      if (connected_ || errno != ECONNREFUSED || std::chrono::steady_clock::now() >= until) break;
      ::close(fd_);
      std::this_thread::sleep_for(20ms);
    }
    // A 10 s receive limit makes recv fail, so line() gives nullopt instead of blocking when the
    // agent stops writing.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; the
  // result is dropped, and the later read shows whether the agent answered.
  void send(const std::string& line) { (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL); }
  // Hands out one line at a time from buf_ and strips the newline. Text after the first newline
  // stays buffered for the next call, because one recv can bring several lines or part of one.
  std::optional<std::string> line() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      // End of stream, an error or the receive timeout all end with nullopt. Bytes of an
      // unfinished line stay in buf_.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string event_name(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  // The parse is told not to throw, so a line that is not JSON gives a discarded value that is not
  // an object and yields "". So does an object with no "event" key, such as a reply.
  return j.is_object() && j.contains("event") ? j["event"].get<std::string>() : "";
}

TEST_F(AgentTest, StdioModeWritesVaultThenLogNamesAndQuitEndsWithStatusZero) {
  // A directory with a model's file name is not a file; the checks below expect retirement to
  // count only the tokenizer file, giving "retired=1".
  fs::create_directories(dir.file("data/models/clip-vit-b32-text-int8.onnx"));  // a folder: left alone
  std::ofstream(dir.file("data/models/clip-tokenizer.json")) << "{}";

  Process agent = spawn(serve_args());
  // In stdio mode the first two lines are the "vault" and "logNames" events, before any request is
  // answered. Each read is checked twice: the outer value for a read that worked, the inner one
  // for a line rather than the end of output.
  auto first = agent.read_line();
  auto second = agent.read_line();
  ASSERT_TRUE(first && *first && second && *second);
  auto vault = Json::parse(**first);
  EXPECT_EQ(vault["event"], "vault");
  // 64 lowercase hex characters, which is 32 bytes at two characters per byte; the indexing test
  // decodes such a key into a Key32.
  const std::string key = vault["data"]["thumbnailKey"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(event_name(**second), "logNames");

  // The services start-up made reach the handler.
  const std::vector<std::string> methods = {"voiceSettings", "account", "syncStatus", "library"};
  for (size_t i = 0; i < methods.size(); ++i) {
    // Ids 2 to 5 stay clear of the quit request's 7, so each reply is matched to its own method.
    const std::string id = std::to_string(i + 2);
    ASSERT_TRUE(agent.write("{\"id\":" + id + ",\"method\":\"" + methods[i] + "\"}\n"));
    std::optional<std::string> reply;
    while (auto line = agent.read_line()) {
      if (!*line) break;
      // The match is on the raw text, so it also requires "id" to be the first key of the reply.
      if ((*line)->rfind("{\"id\":" + id + ",", 0) == 0) {
        reply = **line;
        break;
      }
    }
    ASSERT_TRUE(reply) << methods[i];
    // "result" must follow the id at once. For id "2", the prefix {"id":2, is 8 characters, which
    // is id.size() + 7, so "result" starts at 8 and the reply holds no "error".
    EXPECT_EQ(reply->find("\"result\":"), id.size() + 7) << *reply;
  }

  ASSERT_TRUE(agent.write("{\"id\":7,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->status.success()) << rest->status.text() << rest->err;
  EXPECT_NE(rest->err.find("agent starting"), std::string::npos) << rest->err;
  // The hello event belongs to socket mode only; stdio mode must not print it on either stream.
  EXPECT_EQ(rest->err.find("\"event\":\"agent\""), std::string::npos);  // no hello line in stdio mode
  EXPECT_EQ(rest->out.find("\"event\":\"agent\""), std::string::npos);

  // The loose tokenizer file is removed at start while the same-named directory beside it
  // survives; the log names the removal and its count.
  EXPECT_FALSE(fs::exists(dir.file("data/models/clip-tokenizer.json")));
  EXPECT_TRUE(fs::is_directory(dir.file("data/models/clip-vit-b32-text-int8.onnx")));
  EXPECT_NE(rest->err.find("removed models this application may no longer use"), std::string::npos);
  EXPECT_NE(rest->err.find("retired=1"), std::string::npos) << rest->err;
  EXPECT_TRUE(fs::is_regular_file(index()));
  // The run leaves behind both the index and a key file beside it, under the library's data
  // folder.
  EXPECT_TRUE(fs::is_regular_file(dir.file("data/library.key")));
}

TEST_F(AgentTest, StatusAnswersTheFullIndexingSnapshot) {
  Process agent = spawn(serve_args());
  ASSERT_TRUE(agent.write("{\"id\":2,\"method\":\"status\"}\n"));
  std::string line;
  while (auto read = agent.read_line()) {
    if (!*read) break;
    // Lines before the reply, such as the greeting events, are passed over.
    if ((*read)->rfind("{\"id\":2,", 0) == 0) {
      line = **read;
      break;
    }
  }
  ASSERT_FALSE(line.empty());
  // The key order is the reply's text, as a client reads it: a parsed object
  // would sort its keys whatever the line said.
  const std::vector<std::string> keys = {"canRunModels", "canSearchByContent", "cleanup", "complete", "embedded",
                                         "faced", "facesOn", "failed", "fraction", "indexed", "installingModels",
                                         "models", "pace", "paused", "phase", "texted", "total"};
  // The result's first key must be canRunModels. The loop then asks that each listed key appears
  // later in the text than the one before, which enforces alphabetical order.
  EXPECT_EQ(line.rfind("{\"id\":2,\"result\":{\"canRunModels\":", 0), 0u) << line;
  size_t last = 0;
  for (const std::string& key : keys) {
    const size_t at = line.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key << " is missing: " << line;
    EXPECT_GT(at, last) << key << " is out of order: " << line;
    last = at;
  }
  const Json reply = Json::parse(line);
  ASSERT_TRUE(reply.contains("result")) << line;
  const Json& status = reply["result"];
  // Together with the loop above, this checks that the snapshot holds exactly these 17 keys and no
  // extra one.
  EXPECT_EQ(status.size(), keys.size()) << line;
  // A fresh library with no models: nothing to do, nothing to search with.
  EXPECT_EQ(status["total"], 0);
  EXPECT_EQ(status["fraction"], 1.0);
  EXPECT_EQ(status["complete"], true);
  EXPECT_EQ(status["pace"], "full");
  EXPECT_EQ(status["paused"], false);
  EXPECT_EQ(status["canSearchByContent"], false);
  EXPECT_EQ(status["installingModels"], false);
  // The cleanup part holds only a "state" key while no cleanup runs.
  EXPECT_EQ(status["cleanup"], Json({{"state", "idle"}}));
  std::vector<std::string> groups;
  for (const Json& m : status["models"]) {
    groups.push_back(m["id"]);
    EXPECT_EQ(m["present"], false);
    // No model file is present, so every byte of each model is still to be fetched.
    EXPECT_EQ(m["outstanding"], m["bytes"]);
  }
  // One entry per model group, in this fixed order.
  EXPECT_EQ(groups, (std::vector<std::string>{"content", "text", "voice", "wake", "speech", "faces"}));

  ASSERT_TRUE(agent.write("{\"id\":3,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->status.success()) << rest->err;
}

// Standard error is a pipe nobody reads any more: every log line fails to be
// written, and the agent goes on without it.
TEST_F(AgentTest, AClosedStandardErrorDoesNotStopTheAgent) {
  auto argv = serve_args();
  // bash runs the agent ("$@", with "bash" as $0), with its stdout on the test's pipe through fd 3
  // and its stderr piped into `true`. That process exits at once, so log writes meet a closed
  // pipe. Under pipefail, `true` succeeds, so the wrapper's status is the agent's own.
  argv.insert(argv.begin(), {"/bin/bash", "-c",
                             "set -o pipefail; exec 3>&1; { \"$@\" 2>&1 1>&3 3>&-; } | true", "bash"});
  Process agent = spawn(argv);
  // Both requests go in one write; the agent must still answer the second after the first one's
  // log lines failed to be written.
  ASSERT_TRUE(agent.write("{\"id\":1,\"method\":\"status\"}\n{\"id\":2,\"method\":\"quit\"}\n"));
  auto out = agent.read_all(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->status.text();
  // The quit reply has a null result and is followed directly by the "quitting" event.
  EXPECT_NE(out->out.find("{\"id\":2,\"result\":null}\n{\"event\":\"quitting\",\"data\":null}"), std::string::npos)
      << out->out;
  EXPECT_TRUE(fs::is_regular_file(index()));
}

TEST_F(AgentTest, TheShippedModelsArchiveIsExpandedAtStartAndFetchesNeedTheRuntime) {
  // The speech voice, a catalogue file that ships in a package here, in a
  // folder of the archive as it ships.
  std::ifstream in(MORVEL_KOKORO_VOICE, std::ios::binary);
  const std::string voice{std::istreambuf_iterator<char>(in), {}};
  const std::string archive = dir.file("models.tar.zst");
  // The archive holds the voice file under "shipped/"; the check on the models folder shows it
  // lands there without that folder.
  ASSERT_TRUE(scan::testing::make_tar(archive, "zstd", {{"shipped/kokoro-voice-af-heart.bin", voice}}));

  // Asked to quit at once: the expansion still ends, and its event is written, before the agent does.
  Process agent = spawn(serve_args(), {{"MORVEL_BUNDLED_MODELS", archive}});
  ASSERT_TRUE(agent.write("{\"id\":4,\"method\":\"fetchModels\",\"params\":{\"bundle\":\"text\"}}\n"
                          "{\"id\":5,\"method\":\"quit\"}\n"));
  auto out = agent.read_all(60s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->err;
  std::vector<Json> models_events;
  std::optional<Json> refused;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (event_name(line) == "models") models_events.push_back(j["data"]);
    // Events carry no "id", so value() gives the default 0 and only the reply to request 4
    // matches.
    if (j.is_object() && j.value("id", 0) == 4) refused = j;
  }
  ASSERT_EQ(models_events.size(), 1u) << out->out;
  // nlohmann's default object keeps its keys sorted, so dump() prints them alphabetically. This
  // compares the whole event: an empty bundle, installed, zero sizes, no error.
  EXPECT_EQ(models_events[0].dump(), R"({"bundle":"","error":null,"received":0,"state":"installed","total":0})");
  EXPECT_EQ(fs::file_size(dir.file("data/models/kokoro-voice-af-heart.bin")), voice.size());
  ASSERT_TRUE(refused);
  // Request 4 comes back with an error: with no inference runtime, fetching the text bundle is
  // refused.
  EXPECT_EQ((*refused)["error"], "there is no inference runtime, so a model cannot be used");
  EXPECT_NE(out->err.find("models that came with the application are installed"), std::string::npos) << out->err;
}

TEST_F(AgentTest, EndOfStandardInputStopsTheAgent) {
  Process agent = spawn(serve_args());
  // Closing standard input alone, with no quit request, must end the agent with status 0.
  agent.close_stdin();
  auto out = agent.read_all(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->err;
}

TEST_F(AgentTest, WakeListeningStartsFromTheSettingAndEndsWithTheAgent) {
  // The wake model is put in the models folder first; the fake wake program records its runs,
  // arguments and input under its own folder.
  testing::add_wake_model(dir.path() / "data/models");
  testing::FakeWake wake(dir.path() / "fake-wake");
  Process agent = spawn(serve_args());
  ASSERT_TRUE(agent.write(R"({"id":2,"method":"setVoiceSettings","params":{"listen":true}})"
                          "\n"));
  std::optional<Json> reply;
  while (auto read = agent.read_line()) {
    if (!*read) break;
    Json j = Json::parse(**read, nullptr, false);
    if (j.is_object() && j.value("id", 0) == 2) {
      reply = j;
      break;
    }
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["listening"], true) << reply->dump();
  // Waits until the first run of the wake program has started; its arguments must be the models
  // folder and each wake phrase, in order.
  ASSERT_TRUE(wake.wait_started(1));
  EXPECT_EQ(wake.args(1), (std::vector<std::string>{"--models", dir.file("data/models"), "--phrase", "hey morvel",
                                                    "--phrase", "hey tamwy"}));

  ASSERT_TRUE(agent.write("{\"id\":3,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->status.success()) << rest->err;
  // After quit, the first wake run's input as the fake records it must be a "stop" line and then
  // "EOF".
  EXPECT_EQ(wake.wait_input(1, 2), (std::vector<std::string>{"stop", "EOF"}));
}

TEST_F(AgentTest, TheDecodeProbeDecidesWhetherHeicIsDecoded) {
  struct Case {
    std::optional<std::string> helper_body;  // none: no helper at the path
    std::optional<std::string> expected;     // none: nothing is said
  };
  // Each kind of bad answer gives the same message: false, a non-boolean value, or a helper that
  // fails with output only on stderr.
  const std::string no_decoder = "this system has no HEIC decoder: HEIC is not decoded";
  const std::vector<Case> cases = {
      {std::nullopt, "the decode helper is missing: HEIC is not decoded"},
      // A good probe makes the pool that decodes HEIC.
      {"[ \"$1\" = --probe ] && printf '{\"heic\":true}\\n\\n'", "HEIC is decoded with the system's decoder"},
      {"printf '{\"heic\":false}\\n'", no_decoder},
      {"printf '{\"heic\":\"yes\"}\\n'", no_decoder},
      {"echo broken >&2; exit 3", no_decoder},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own path, so the case with no helper really finds nothing there.
    const std::string helper = dir.file("decode-" + std::to_string(i));
    if (cases[i].helper_body) agent::testing::write_program(helper, *cases[i].helper_body);
    auto out = run_stdio_quit({{"MORVEL_DECODE", helper}});
    EXPECT_TRUE(out.status.success()) << out.err;
    if (cases[i].expected) {
      // The expected sentence must appear in the agent's stderr log.
      EXPECT_NE(out.err.find(*cases[i].expected), std::string::npos) << i << ": " << out.err;
    } else {
      // This branch requires that the log does not mention HEIC at all.
      EXPECT_EQ(out.err.find("HEIC"), std::string::npos) << i << ": " << out.err;
    }
  }
}

// Binds and abandons a socket, as a crashed agent leaves it.
void leave_stale_socket(const std::string& path) {
  // The socket is bound and closed but never listened on or unlinked. The file stays and
  // connections to it are refused, as with an agent that died.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // This ASSERT only returns from this helper; the test goes on even if it fails.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST_F(AgentTest, SocketModeReplacesAStaleSocketGreetsWithHelloAndASecondAgentStandsAside) {
  const std::string sock = dir.file("agent.sock");
  // The stale socket is left at the path the agent will use.
  leave_stale_socket(sock);

  auto args = serve_args();
  args.insert(args.end(), {"--socket", sock});
  // Connecting to the stale socket is refused. The loop below keeps building new clients, and each
  // Client also retries on its own, until the agent has replaced the file and listens.
  Process first = spawn(args);
  // The stale socket refuses connections; the new one takes them.
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::optional<Client> client;
  while (std::chrono::steady_clock::now() < until) {
    // emplace destroys the previous Client, closing its descriptor, before trying again.
    client.emplace(sock);
    if (client->connected()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(client->connected());
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists(dir.file("agent.lock")));

  auto hello = client->line();
  ASSERT_TRUE(hello);
  // The hello must be the first line a socket client gets, and its data must open with "exe".
  EXPECT_EQ(hello->rfind("{\"event\":\"agent\",\"data\":{\"exe\":", 0), 0u) << *hello;
  auto h = Json::parse(*hello);
  std::vector<std::string> keys;
  for (auto& [k, v] : h["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exe", "pid", "startedAt", "version"}));
  // items() of a parsed object comes back sorted whatever the text said, so the order of the keys
  // as written is checked by their positions in the raw line.
  const size_t order[] = {hello->find("\"exe\""), hello->find("\"pid\""), hello->find("\"startedAt\""),
                          hello->find("\"version\"")};
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));
  // The pid in the hello is the spawned process itself; spawn runs the agent with no wrapper.
  EXPECT_EQ(h["data"]["pid"], first.pid());
  EXPECT_EQ(h["data"]["version"], "0.0.1");
  EXPECT_EQ(fs::path(h["data"]["exe"].get<std::string>()).filename(), "morvel-agent");
  // startedAt must be above this bound, which rules out zero or a small count.
  EXPECT_GT(h["data"]["startedAt"].get<int64_t>(), 1'600'000'000'000);
  auto vault = client->line();
  ASSERT_TRUE(vault);
  EXPECT_EQ(event_name(*vault), "vault");

  // A second agent on the same library leaves it be.
  Process second = spawn(args);
  // The second agent must end on its own, with status 0 and its notice, before "agent starting" is
  // logged.
  auto aside = second.read_all(30s);
  ASSERT_TRUE(aside.has_value());
  EXPECT_TRUE(aside->status.success()) << aside->err;
  EXPECT_NE(aside->err.find("another agent has this library, leaving it be"), std::string::npos) << aside->err;
  EXPECT_EQ(aside->err.find("agent starting"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::lstat(sock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);  // the first agent's socket is untouched

  client->send("{\"id\":3,\"method\":\"quit\"}\n");
  auto out = first.read_all(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->status.text() << out->err;
  // The first agent's log says it removed the stale socket before binding its own.
  EXPECT_NE(out->err.find("removed a socket an earlier agent left"), std::string::npos) << out->err;
  EXPECT_EQ(out->err.find("started the shell"), std::string::npos);  // MORVEL_SHELL=0
}

// Two clients on the socket, each asking in both forms with the same ids:
// each gets the replies to its own requests and no other's.
TEST_F(AgentTest, EachSocketClientGetsItsOwnRepliesInBothForms) {
  const std::string sock = dir.file("agent.sock");
  auto args = serve_args();
  args.insert(args.end(), {"--socket", sock});
  Process agent = spawn(args);
  ASSERT_TRUE(wait_for_socket(sock));
  Client a(sock), b(sock);
  ASSERT_TRUE(a.connected() && b.connected());
  // The greeting: hello, "vault", "logNames".
  for (Client* c : {&a, &b})
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->line());
  // The array form [id, method] and the object form carry the same ids on both clients. "folders"
  // of an empty library answers [] and "shortcuts" answers an object, so a reply sent to the wrong
  // client would show up in the text.
  a.send("[5,\"folders\"]\n");
  b.send("[5,\"shortcuts\"]\n");
  a.send("{\"id\":6,\"method\":\"shortcuts\"}\n");
  b.send("{\"id\":6,\"method\":\"folders\"}\n");
  auto replies = [](Client& c) {
    std::vector<std::string> got;
    while (got.size() < 2) {
      auto line = c.line();
      if (!line) break;
      // Events are skipped; only lines that start as replies count, up to two per client.
      if (line->rfind("{\"id\":", 0) == 0) got.push_back(*line);
    }
    return got;
  };
  const auto from_a = replies(a), from_b = replies(b);
  ASSERT_EQ(from_a.size(), 2u);
  ASSERT_EQ(from_b.size(), 2u);
  // Each client gets its replies in its own send order: a's 5 is folders, b's 5 is shortcuts.
  EXPECT_EQ(from_a[0], "{\"id\":5,\"result\":[]}");
  EXPECT_EQ(from_a[1].rfind("{\"id\":6,\"result\":{", 0), 0u) << from_a[1];
  EXPECT_EQ(from_b[0].rfind("{\"id\":5,\"result\":{", 0), 0u) << from_b[0];
  EXPECT_EQ(from_b[1], "{\"id\":6,\"result\":[]}");

  a.send("{\"id\":7,\"method\":\"quit\"}\n");
  auto out = agent.read_all(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->err;
}

TEST_F(AgentTest, AnAgentThatStandsAsideLeavesTheServingAgentsLogAlone) {
  const std::string sock = dir.file("agent.sock");
  auto args = serve_args();
  args.insert(args.end(), {"--socket", sock, "--logs", dir.file("logs")});
  // Log sealing is on for both agents, so each opening of the log by an agent adds a section.
  Process first = spawn(args, {{"MORVEL_SEAL_LOGS", "1"}});
  ASSERT_TRUE(wait_for_socket(sock));
  Client client(sock);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.line());  // the greeting: the first agent is serving
  const fs::path log = dir.file("logs/agent.log");
  auto sections = [&] {
    std::ifstream in(log);
    int n = 0;
    // Each line with this prefix counts as one section.
    for (std::string line; std::getline(in, line);) n += line.rfind("MRL1 ", 0) == 0;
    return n;
  };
  // After the first agent's start the log holds one section.
  ASSERT_EQ(sections(), 1);

  // With sealing on, an agent that opened the log would start a new sealed
  // section in it; one that stands aside must not touch it at all.
  Process second = spawn(args, {{"MORVEL_SEAL_LOGS", "1"}});
  auto aside = second.read_all(30s);
  ASSERT_TRUE(aside.has_value());
  EXPECT_TRUE(aside->status.success()) << aside->err;
  EXPECT_EQ(sections(), 1);
  // The agent that stood aside did not rotate the log either.
  EXPECT_FALSE(fs::exists(dir.file("logs/agent.log.1")));

  client.send("{\"id\":1,\"method\":\"quit\"}\n");
  auto out = first.read_all(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->err;
}

TEST_F(AgentTest, AFileThatIsNotASocketIsNeverRemoved) {
  const std::string sock = dir.file("agent.sock");
  // A regular file takes the socket's path before the agent starts.
  std::ofstream(sock) << "not a socket";
  auto args = serve_args();
  args.insert(args.end(), {"--socket", sock});
  auto out = spawn(args).read_all(30s);
  ASSERT_TRUE(out.has_value());
  // The agent fails with status 1 on removing the path, and the file is left with its contents.
  EXPECT_EQ(out->status.code, 1);
  EXPECT_NE(out->err.find("Error: removing " + sock), std::string::npos) << out->err;
  std::ifstream in(sock);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "not a socket");
}

TEST_F(AgentTest, SocketPathsOfMoreThan103BytesAreRefused) {
  const std::string base = dir.path().string() + "/";
  // A base shorter than 90 bytes keeps the padding count, length − base − 5, positive for both
  // lengths; 5 is the length of ".sock".
  ASSERT_LT(base.size(), 90u);
  // 104 runs first: that run must create nothing, so the index check it makes still holds. The 103
  // run then creates the library.
  for (size_t length : {size_t{104}, size_t{103}}) {
    // base + padding of 's' + ".sock" has exactly `length` bytes. For example, a 40-byte base
    // gives 59 's' for 104.
    const std::string sock = base + std::string(length - base.size() - 5, 's') + ".sock";
    ASSERT_EQ(sock.size(), length);
    auto args = serve_args();
    args.insert(args.end(), {"--socket", sock});
    Process agent = spawn(args);
    // At 103 bytes the agent binds and serves, and is stopped through the socket.
    if (length == 103) {
      ASSERT_TRUE(wait_for_socket(sock));
      Client client(sock);
      ASSERT_TRUE(client.connected());
      client.send("{\"id\":1,\"method\":\"quit\"}\n");
      auto out = agent.read_all(30s);
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(out->status.success()) << out->err;
    } else {
      auto out = agent.read_all(30s);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->status.code, 1);
      EXPECT_NE(out->err.find("Error: the socket path is 104 bytes, more than a unix socket allows: " + sock),
                std::string::npos)
          << out->err;
      EXPECT_FALSE(fs::exists(sock));
      // The long path is refused before the index is created.
      EXPECT_FALSE(fs::exists(index()));  // nothing of the library was touched
    }
  }
}

TEST_F(AgentTest, TheShellIsStartedWithTheSocketAndKilledAtShutdown) {
  const std::string sock = dir.file("agent.sock");
  const std::string seen = dir.file("shell-args");
  // The fake shell writes its pid and arguments to a ".part" file and renames it into place, so
  // the poll below never reads a half-written file. exec keeps the same pid for the sleep, so the
  // recorded pid is the process the agent must kill.
  const std::string shell = agent::testing::write_program(
      dir.file("fake-shell"), "echo \"$$ $*\" > " + seen + ".part && mv " + seen + ".part " + seen + "\nexec sleep 60");
  auto args = serve_args();
  args.insert(args.end(), {"--socket", sock});
  // MORVEL_SHELL names the fake shell, so this agent starts it.
  Process agent = spawn(args, {{"MORVEL_SHELL", shell}});
  ASSERT_TRUE(wait_for_socket(sock));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !fs::exists(seen)) std::this_thread::sleep_for(20ms);
  auto lines = agent::testing::read_lines(seen);
  ASSERT_EQ(lines.size(), 1u);
  // stoi reads the leading pid and stops at the space.
  const pid_t shell_pid = std::stoi(lines[0]);
  // The shell gets "--socket" and the agent's socket path as its only arguments.
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "--socket " + sock);

  Client client(sock);
  ASSERT_TRUE(client.connected());
  client.send("{\"id\":1,\"method\":\"quit\"}\n");
  auto out = agent.read_all(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->err;
  EXPECT_NE(out->err.find("started the shell"), std::string::npos);
  // kill with signal 0 only tests for the process. A zombie would still answer, so −1 here shows
  // the shell was both killed and reaped.
  EXPECT_EQ(::kill(shell_pid, 0), -1);  // killed and reaped
}

// The agent run with the keychain on: `session` runs it inside a session bus
// whose keyring is unlocked; otherwise there is no bus at all, as for a start
// from a plain login shell or a service manager.
ProcessOutput run_with_keyring(const morvel::testing::TempDir& dir, std::vector<std::string> agent_args,
                               bool session, const std::string& input) {
  SpawnOptions o;
  if (session) {
    // dbus-run-session gives the shell its own session bus. The keyring daemon is unlocked with
    // the password on its stdin, and then exec "$@" becomes the agent, whose arguments follow "sh"
    // as $0. Without a session, argv is the agent's arguments alone.
    o.argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
              "printf morvel | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec \"$@\"", "sh"};
  }
  o.argv.insert(o.argv.end(), agent_args.begin(), agent_args.end());
  o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::Pipe;
  // The host's bus address, runtime folder, keyring and log settings are removed, so only this
  // setup decides whether a keyring can be reached.
  o.unset_env = {"MORVEL_KEYRING", "MORVEL_KEYRING_ACCOUNT", "MORVEL_LOG", "DBUS_SESSION_BUS_ADDRESS",
                 "XDG_RUNTIME_DIR"};
  o.set_env = {{"HOME", dir.file("home")},   {"XDG_DATA_HOME", dir.file("home/data")},
               {"MORVEL_SHELL", "0"},         {"MORVEL_POWER", "mains"},
               {"MORVEL_DECODE", dir.file("no-decoder")}};
  // XDG_RUNTIME_DIR is set only inside a session; the test makes that folder owner-only
  // beforehand.
  if (session) o.set_env.emplace_back("XDG_RUNTIME_DIR", dir.file("run"));
  auto p = Process::spawn(o);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  // All input is written and then stdin is closed, so the agent also sees end of input; the empty
  // input in the forget-key test relies on this.
  EXPECT_TRUE(p->write(input));
  p->close_stdin();
  // read_all is given up to 60 s, twice the other runs' limit.
  auto out = p->read_all(60s);
  EXPECT_TRUE(out.has_value());
  return out ? *out : ProcessOutput{};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool have_keyring_programs() {
  return fs::exists("/usr/bin/dbus-run-session") && fs::exists("/usr/bin/gnome-keyring-daemon");
}

// A library whose key is in the keyring of the user's session, then a start
// without a session bus: the keyring cannot be reached, which proves nothing
// about the key. The start stops and says so; the index, the key and the
// cache are as they were, and the next start in the session opens the index.
TEST_F(AgentTest, AStartWithoutTheSessionBusLeavesTheLibraryAlone) {
  // dbus-run-session and gnome-keyring-daemon are needed; without them the test is skipped.
  if (!have_keyring_programs()) GTEST_SKIP() << "no session bus or keyring daemon here";
  fs::create_directories(dir.file("home/data"));
  fs::create_directories(dir.file("run"));
  ::chmod(dir.file("run").c_str(), 0700);
  fs::create_directories(dir.file("photos"));
  const std::string add = "{\"id\":1,\"method\":\"addFolder\",\"params\":{\"path\":\"" + dir.file("photos") +
                          "\"}}\n{\"id\":2,\"method\":\"quit\"}\n";
  auto first = run_with_keyring(dir, serve_args(), true, add);
  ASSERT_TRUE(first.status.success()) << first.err;
  // The first run inside the session stores a new library key in the keyring, so no key file is
  // written.
  ASSERT_NE(first.err.find("library key ready kept_in=the system keyring new=true"), std::string::npos) << first.err;
  ASSERT_FALSE(fs::exists(dir.file("data/library.key")));

  // Non-cache files and a copy of the index's bytes are taken, to prove the run outside the
  // session changes nothing.
  fs::create_directories(dir.file("data/cache/ab"));
  std::ofstream(dir.file("data/cache/photo.jpg")) << "\xff\xd8 a photo someone put here \xff\xd9";
  std::ofstream(dir.file("data/cache/notes.txt")) << "notes";
  const std::string index_before = slurp(index());

  auto outside = run_with_keyring(dir, serve_args(), false, "{\"id\":1,\"method\":\"quit\"}\n");
  // Without a bus the start fails with status 1. The message says the key could not be reached and
  // why, and does not treat the key as lost.
  EXPECT_EQ(outside.status.code, 1) << outside.err;
  EXPECT_NE(outside.err.find("Error: unlocking the library key"), std::string::npos) << outside.err;
  EXPECT_NE(outside.err.find("the library key could not be reached"), std::string::npos) << outside.err;
  EXPECT_NE(outside.err.find("there is no session bus"), std::string::npos) << outside.err;
  EXPECT_EQ(slurp(index()), index_before);
  EXPECT_FALSE(fs::exists(dir.file("data/library.key")));
  // No "unreadable" copy of the index was set aside.
  EXPECT_FALSE(fs::exists(dir.file("data/index.db.unreadable")));
  EXPECT_EQ(slurp(dir.file("data/cache/notes.txt")), "notes");
  EXPECT_TRUE(fs::exists(dir.file("data/cache/photo.jpg")));

  auto again = run_with_keyring(dir, serve_args(), true,
                                "{\"id\":1,\"method\":\"folders\"}\n{\"id\":2,\"method\":\"quit\"}\n");
  EXPECT_TRUE(again.status.success()) << again.err;
  // Back in the session, the folder added by the first run is listed, so the index opened with the
  // stored key.
  EXPECT_NE(again.out.find(dir.file("photos")), std::string::npos) << again.out;
  // No run treated the index as lost, so nothing was set aside.
  EXPECT_EQ(again.err.find("set aside"), std::string::npos) << again.err;
}

// A photo and a note someone put in the cache folder are not the cache's own:
// sealing old thumbnails and emptying the cache after a lost key leave them.
TEST_F(AgentTest, FilesInTheCacheThatAreNotThumbnailsSurviveSealingAndALostKey) {
  // A 64-character hash starting "ab" names a thumbnail in the "ab" subfolder, as the cache lays
  // it out, with "-360" for its width.
  const std::string hash = "ab" + std::string(62, '5');
  fs::create_directories(dir.file("data/cache/ab"));
  const std::string photo = "\xff\xd8 a photo \xff\xd9";
  std::ofstream(dir.file("data/cache/photo.jpg")) << photo;
  std::ofstream(dir.file("data/cache/ab/notes.txt")) << "notes";
  std::ofstream(dir.file("data/cache/ab/" + hash + "-360.jpg")) << photo;  // a plain thumbnail
  // 0644 is set so the end can check that the photo's mode was not tightened: group read stays on.
  fs::permissions(dir.file("data/cache/photo.jpg"), fs::perms(0644));
  auto first = run_stdio_quit();
  ASSERT_TRUE(first.status.success()) << first.err;
  // Removing the key file makes the next start find the key lost.
  ASSERT_TRUE(fs::remove(dir.file("data/library.key")));  // the key is lost
  auto second = run_stdio_quit();
  ASSERT_TRUE(second.status.success()) << second.err;
  EXPECT_NE(second.err.find("the library key was lost; the old index is set aside"), std::string::npos) << second.err;
  // Only the file named like a thumbnail is removed; the photo and the note are left byte for
  // byte.
  EXPECT_FALSE(fs::exists(dir.file("data/cache/ab/" + hash + "-360.jpg")));
  EXPECT_EQ(slurp(dir.file("data/cache/photo.jpg")), photo);
  EXPECT_EQ(slurp(dir.file("data/cache/ab/notes.txt")), "notes");
  EXPECT_NE(fs::status(dir.file("data/cache/photo.jpg")).permissions() & fs::perms::group_read, fs::perms::none);
}

// Forgetting the keys without reaching the keyring has not forgotten them.
TEST_F(AgentTest, ForgetKeyFailsWhenTheKeyringCannotBeReached) {
  // With the keyring variables unset and no session bus, forgetting the key must fail with status
  // 1 and say the keyring could not be reached.
  auto without_bus = run_with_keyring(dir, {kAgent, "--forget-key", "--index", index()}, false, "");
  EXPECT_EQ(without_bus.status.code, 1) << without_bus.err;
  EXPECT_NE(without_bus.err.find("Error: removing the library key from the keyring"), std::string::npos)
      << without_bus.err;
  EXPECT_NE(without_bus.err.find("the keyring could not be reached"), std::string::npos) << without_bus.err;
  // With the keyring switched off there is nothing to reach.
  auto off = spawn({kAgent, "--forget-key", "--index", index()}).read_all(30s);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->status.success()) << off->err;
  EXPECT_TRUE(off->err.empty()) << off->err;
}

TEST_F(AgentTest, HelpAndBadArgumentsEndAtOnce) {
  // --help ends at once with status 0 and writes its text to stderr.
  auto help = spawn({kAgent, "--help"}).read_all(10s);
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->status.success());
  EXPECT_FALSE(help->err.empty());
  // An unknown option ends with status 1 and an error line beginning "Error: ".
  auto bad = spawn({kAgent, "--index", index(), "--no-such-option"}).read_all(10s);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status.code, 1);
  EXPECT_EQ(bad->err.rfind("Error: ", 0), 0u) << bad->err;
}

// Sends one request and gives its reply, passing over the events before it.
std::optional<Json> request(Process& agent, int id, const std::string& method, const Json& params = nullptr) {
  // "params" is left out when null, as some callers send no parameters.
  Json line = {{"id", id}, {"method", method}};
  if (!params.is_null()) line["params"] = params;
  if (!agent.write(line.dump() + "\n")) return std::nullopt;
  while (auto read = agent.read_line()) {
    if (!*read) break;
    Json j = Json::parse(**read, nullptr, false);
    // Only a line with this id ends the wait; events, which have no id, match the default −1 and
    // are passed over. A failed write, a failed read or the end of output gives nullopt.
    if (j.is_object() && j.value("id", -1) == id) return j;
  }
  return std::nullopt;
}

// Asks for "status" until `done` holds, for at most a minute; the last status.
Json wait_for_status(Process& agent, int& id, const std::function<bool(const Json&)>& done) {
  Json status;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto reply = request(agent, ++id, "status");
    // A missing or error reply ends the wait and is given back as it is (null if there was none),
    // so the caller's checks on its fields fail.
    if (!reply || !reply->contains("result")) return reply.value_or(Json());
    status = (*reply)["result"];
    if (done(status)) break;
    std::this_thread::sleep_for(100ms);
  }
  // On timeout this is the last status seen, not one that meets `done`.
  return status;
}

// Adds `library`, whose one photo must fail, waits until it has, and quits;
// the agent's log must tell `why`.
void add_until_its_photo_fails(Process agent, const fs::path& library, std::string_view why) {
  int id = 1;
  ASSERT_TRUE(request(agent, ++id, "addFolder", {{"path", library.string()}}));
  Json status = wait_for_status(agent, id, [](const Json& s) { return s["failed"] == 1; });
  EXPECT_EQ(status["failed"], 1) << status.dump();
  ASSERT_TRUE(agent.write("{\"id\":1000,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->err.find(why), std::string::npos) << rest->err;
}

TEST_F(AgentTest, AnAddedFolderIsWalkedAndIndexedAndARescanSeesADeletedFile) {
  const fs::path library = dir.path() / "Pictures";
  fs::create_directories(library / "2021");
  using namespace scan::testing;
  // EXIF holding a capture time, a latitude of `latitude` degrees north, and 2 degrees east.
  auto exif = [](const std::string& date, uint32_t latitude) {
    return tiff_block({ascii(scan::kDateTimeOriginal, date), ascii(scan::kGpsLatitudeRef, "N"),
                       rationals(scan::kGpsLatitude, {{latitude, 1}, {0, 1}, {0, 1}}), ascii(scan::kGpsLongitudeRef, "E"),
                       rationals(scan::kGpsLongitude, {{2, 1}, {0, 1}, {0, 1}})});
  };
  const std::pair<std::string, std::string> photos[] = {{"red.jpg", "rgb(230,20,20)"}, {"blue.jpg", "rgb(20,20,230)"}};
  for (const auto& [name, colour] : photos) {
    const fs::path p = library / "2021" / name;
    // A solid 900×600 image in the given colour. The file is then read back, rewritten with the
    // EXIF block inserted, and written again.
    magick({"-size", "900x600", "xc:" + colour, p.string()});
    write_bytes(p, jpeg_with_exif(read_bytes(p), exif(name == "red.jpg" ? "2021:07:04 18:30:00" : "2021:08:01 09:00:00",
                                                     name == "red.jpg" ? 48 : 51)));
  }

  Process agent = spawn(serve_args());
  // As in stdio mode, the first line is the "vault" event; its key opens the thumbnails below.
  auto vault = agent.read_line();
  ASSERT_TRUE(vault && *vault);
  const std::string key_hex = Json::parse(**vault)["data"]["thumbnailKey"];

  int id = 1;
  auto added = request(agent, ++id, "addFolder", {{"path", library.string()}});
  ASSERT_TRUE(added && added->contains("result")) << (added ? added->dump() : "no reply");
  // Waits until both photos are counted and indexed, polling "status".
  Json status = wait_for_status(agent, id, [](const Json& s) { return s["total"] == 2 && s["indexed"] == 2; });
  EXPECT_EQ(status["total"], 2) << status.dump();
  EXPECT_EQ(status["indexed"], 2) << status.dump();

  // An empty query with only a colour filter is expected to find only the red photo.
  auto red = request(agent, ++id, "search", {{"query", ""}, {"filter", {{"colour", "red"}}}});
  ASSERT_TRUE(red && red->contains("result")) << (red ? red->dump() : "no reply");
  const Json& found = (*red)["result"]["photos"];
  ASSERT_EQ(found.size(), 1u) << red->dump();
  EXPECT_EQ(found[0]["name"], "red.jpg");
  // The red photo's capture time from its EXIF, as Unix seconds.
  EXPECT_EQ(found[0]["capturedAt"], 1625423400);
  EXPECT_EQ(found[0]["width"], 900);

  // Its thumbnails open with the key the agent published.
  const std::string hash = found[0]["hash"];
  vault::Key32 key{};
  // Each byte comes from two hex characters: characters 0–1 give byte 0, 2–3 give byte 1, and so
  // on up to 32 bytes.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(std::stoi(key_hex.substr(i * 2, 2), nullptr, 16));
  for (const char* width : {"360", "720"}) {
    // Thumbnails live under cache/<first two hash characters>/<hash>-<width>.jpg, for widths 360
    // and 720.
    const fs::path thumbnail = dir.path() / "data/cache" / hash.substr(0, 2) / (hash + "-" + width + ".jpg");
    auto opened = vault::open_sealed_file(key, read_bytes(thumbnail));
    ASSERT_TRUE(opened) << thumbnail << ": " << opened.error().text();
    ASSERT_GE(opened->size(), 2u);
    // The opened content starts with the JPEG start-of-image marker, so the thumbnail is a JPEG
    // once opened.
    EXPECT_EQ((*opened)[0], 0xFF);
    EXPECT_EQ((*opened)[1], 0xD8);
  }

  fs::remove(library / "2021" / "blue.jpg");
  // After the file is deleted, a rescan must drop it, bringing the total down to 1.
  auto rescan = request(agent, ++id, "rescan");
  ASSERT_TRUE(rescan && rescan->contains("result")) << (rescan ? rescan->dump() : "no reply");
  status = wait_for_status(agent, id, [](const Json& s) { return s["total"] == 1; });
  EXPECT_EQ(status["total"], 1) << status.dump();

  ASSERT_TRUE(agent.write("{\"id\":1000,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->status.success()) << rest->err;
}

TEST_F(AgentTest, HeicPhotosFailedForWantOfADecoderAreTriedAgainOnceOneIsThere) {
  const fs::path library = dir.path() / "Phone";
  fs::create_directories(library);
  // An ISO box header, a 24-byte "ftyp" box with the "heic" brand, padded with zeros to 64 bytes;
  // there is no image data after it.
  std::vector<uint8_t> heic = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'};
  heic.resize(64, 0);
  scan::testing::write_bytes(library / "IMG_0001.HEIC", heic);

  // Without a decode helper the photo fails for want of a decoder.
  add_until_its_photo_fails(spawn(serve_args()), library, "is HEIC, which this system cannot decode");
  // With one, start-up forgets that failure and the pass tries the photo again.
  const std::string helper = dir.file("decode-helper");
  // This helper answers only the probe, so a decoder is now reported, but decoding the photo
  // itself still fails.
  agent::testing::write_program(helper, "[ \"$1\" = --probe ] && printf '{\"heic\":true}\\n'");
  Process agent = spawn(serve_args(), {{"MORVEL_DECODE", helper}});
  int id = 1;
  // failed returns to 1 once the new pass has tried the photo and ended; phase "idle" shows that
  // pass is over.
  Json status = wait_for_status(agent, id, [](const Json& s) { return s["failed"] == 1 && s["phase"] == "idle"; });
  ASSERT_TRUE(agent.write("{\"id\":1000,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest);
  // The second failure is a failed decode, not the missing-decoder reason from before.
  EXPECT_EQ(rest->err.find("is HEIC, which this system cannot decode"), std::string::npos) << rest->err;
  EXPECT_NE(rest->err.find("pass failed on photo"), std::string::npos) << rest->err;
}

// A cache that is not the account's own (here one the person linked to a
// folder others can write) is never written to, so its photos fail; once the
// person mends it, the next start tries them again rather than leaving them
// unindexed for good.
TEST_F(AgentTest, PhotosFailedForACacheNotTheAccountsOwnAreTriedAgainOnceItIs) {
  // The data folder is owner-only, but its cache is a symlink to a folder that anyone may read,
  // write and list.
  const fs::path library = dir.path() / "Pictures", thumbnails = dir.path() / "thumbnails";
  fs::create_directories(library);
  scan::testing::magick({"-size", "600x400", "xc:rgb(20,160,60)", (library / "green.jpg").string()});
  fs::create_directories(dir.path() / "data");
  fs::permissions(dir.path() / "data", fs::perms::owner_all);
  fs::create_directory(thumbnails);
  fs::permissions(thumbnails, fs::perms::all);
  fs::create_directory_symlink(thumbnails, dir.path() / "data/cache");
  // With such a cache the photo fails and nothing is written into the shared folder.
  add_until_its_photo_fails(spawn(serve_args()), library, "the thumbnail cache is not the account's own");
  EXPECT_TRUE(fs::is_empty(thumbnails)) << "a thumbnail was written where others can list it";

  // Making the folder owner-only mends the cache; the next start must retry the photo and index it
  // with no failure.
  fs::permissions(thumbnails, fs::perms::owner_all);
  Process agent = spawn(serve_args());
  int id = 1;
  Json status = wait_for_status(agent, id, [](const Json& s) { return s["indexed"] == 1; });
  EXPECT_EQ(status["indexed"], 1) << status.dump();
  EXPECT_EQ(status["failed"], 0) << status.dump();
  ASSERT_TRUE(agent.write("{\"id\":1000,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->status.success()) << rest->err;
  // The retried photo's thumbnails were written into the mended folder.
  EXPECT_FALSE(fs::is_empty(thumbnails)) << "the photo's thumbnails are in the mended cache";
}

}  // namespace
}  // namespace morvel::agent
