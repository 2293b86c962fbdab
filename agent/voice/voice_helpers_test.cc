/*
 * Exercises the voice-helper mechanics on real pipes and fake helper processes: locating helpers
 * through their variables, building LD_LIBRARY_PATH, reading event lines and re-logging standard
 * error from pipes a writer thread feeds, whole-or-nothing writes into a pipe no one reads, and
 * starting, running, dropping and reaping helpers. Cases change the process environment and run
 * one after another within each test.
 */
#include "agent/voice/voice_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <sstream>
#include <fstream>
#include <future>
#include <thread>

#include "agent/testing/fake_helper.h"
#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/executable.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using agent::testing::FakeHelper;
using agent::testing::LogCapture;
using namespace std::chrono_literals;

// A pipe whose reading end is handed to the code under test while a thread
// writes `bytes` into the other end and closes it (a thread, because a big
// write would not fit the pipe before anything reads).
OwnedFd pipe_fed_with(std::string bytes) {
  // Close-on-exec on both ends keeps a helper spawned meanwhile from inheriting them; an inherited
  // writing end would hold off the reader's end of stream.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread([w = OwnedFd(fds[1]), bytes = std::move(bytes)] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(w.get(), bytes.data() + done, bytes.size() - done);
      // On a write error the thread stops early; either way the captured writing end closes as the
      // lambda goes, which is the end of stream the reader waits for.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }).detach();
  return OwnedFd(fds[0]);
}

std::vector<std::string> event_names(HelperEventReader& reader) {
  std::vector<std::string> names;
  while (auto e = reader.next()) names.push_back(e->name);
  return names;
}

bool pid_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // kill with signal 0 only probes: it keeps succeeding for an unreaped zombie, so only ESRCH,
  // checked every 5 ms for up to 20 s, shows the child was reaped.
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HelperLocators, VariableWhateverItsValueElseBesideTheAgent) {
  morvel::testing::TempDir dir;
  // A helper file beside the test executable, which the unset case must find.
  const fs::path beside = platform::current_executable()->parent_path() / "morvel-wake";
  std::ofstream(beside) << "#!/bin/sh\n";
  std::ofstream(dir.path() / "helper") << "#!/bin/sh\n";
  // The link shows is_helper_file following symbolic links to the regular file.
  fs::create_symlink(dir.path() / "helper", dir.path() / "link");

  using Locator = std::optional<fs::path> (*)();
  struct Case {
    const char* name;
    const char* variable;
    std::optional<std::string> value;  // none: unset
    Locator locate;
    std::optional<fs::path> path;
    bool usable;
  };
  // Cases run in order on the process environment, each setting or unsetting its own variable
  // before calling its locator.
  const Case cases[] = {
      {"unset: beside the agent", "MORVEL_WAKE", std::nullopt, wake_helper_path, beside, true},
      {"empty: missing though one lies beside", "MORVEL_WAKE", "", wake_helper_path, fs::path(), false},
      {"a folder", "MORVEL_SPEAK", dir.path().string(), speak_helper_path, dir.path(), false},
      {"a link to a file", "MORVEL_VOICE", (dir.path() / "link").string(), voice_helper_path, dir.path() / "link",
       true},
      {"nothing there", "MORVEL_VOICE", (dir.path() / "gone").string(), voice_helper_path, dir.path() / "gone",
       false},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(c.variable, c.value->c_str(), 1);
    else
      ::unsetenv(c.variable);
    auto found = c.locate();
    EXPECT_EQ(found, c.path) << c.name;
    EXPECT_EQ(is_helper_file(found), c.usable) << c.name;
  }
  // With the file beside removed and the variable unset, the locator still returns the path, as it
  // never looks at the file, but the path is no longer usable.
  fs::remove(beside);
  ::unsetenv("MORVEL_SPEAK");
  EXPECT_EQ(speak_helper_path(), beside.parent_path() / "morvel-speak");
  EXPECT_FALSE(is_helper_file(speak_helper_path()));
}

TEST(HelperLibraryPath, RuntimeFolderFirstThenEveryInheritedEntry) {
  struct Case {
    std::optional<std::string> inherited;
    const char* runtime;
    std::optional<std::string> child;  // none: not set, the child inherits
  };
  // Traced: "/a::/b" keeps its empty entry after "/r"; an empty or unset inherited value gives
  // "/r" alone; a runtime of "/x:y" cannot be one entry, so nothing is set.
  const Case cases[] = {
      {"/a::/b", "/r", "/r:/a::/b"},
      {"", "/r", "/r"},  // not "/r:", which would add the current folder
      {std::nullopt, "/r", "/r"},
      {"/a", "/x:y", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.inherited)
      ::setenv("LD_LIBRARY_PATH", c.inherited->c_str(), 1);
    else
      ::unsetenv("LD_LIBRARY_PATH");
    SpawnOptions command;
    set_helper_library_path(command, c.runtime);
    std::vector<std::pair<std::string, std::string>> expected;
    if (c.child) expected.emplace_back("LD_LIBRARY_PATH", *c.child);
    EXPECT_EQ(command.set_env, expected) << c.inherited.value_or("(unset)") << " + " << c.runtime;
  }
}

TEST(HelperEventReader, YieldsObjectsWithAStringEventAndSkipsTheRest) {
  // Over the limit: 1 MiB of padding plus the JSON around it.
  const std::string big = R"({"event":"big","pad":")" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"CRLF ending", "{\"event\":\"listening\"}\r\n", {"listening"}},
      {"array, number event, no event, not JSON, blank",
       "[1]\n{\"event\":3}\n{\"state\":\"on\"}\nnot json\n\n{\"event\":\"ok\"}\n", {"ok"}},
      {"bad UTF-8 ends the stream", "{\"event\":\"a\"}\n{\"event\":\"\xff\"}\n{\"event\":\"b\"}\n", {"a"}},
      {"a last line without its line feed", "{\"event\":\"a\"}\n{\"event\":\"end\"}", {"a", "end"}},
      {"a line over 1 MiB is skipped, the next one read", big + "\n{\"event\":\"after\"}\n", {"after"}},
      {"a line of exactly 1 MiB is kept",
       [] {
         // The prefix is p bytes, the padding (1<<20) - p - 2 and the closing quote and brace 2,
         // so the line is exactly 1<<20 bytes before its "\r\n", which the limit does not count.
         std::string line = R"({"event":"full","pad":")";
         line += std::string((1 << 20) - line.size() - 2, 'y') + "\"}";
         return line + "\r\n";
       }(),
       {"full"}},
  };
  for (const auto& c : cases) {
    HelperEventReader reader(pipe_fed_with(c.bytes));
    EXPECT_EQ(event_names(reader), c.events) << c.name;
  }
  // A single line with no line feed still counts as a line.
  HelperEventReader reader(pipe_fed_with(R"({"event":"level","rms":0.5})"));
  auto e = reader.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->object["rms"], 0.5) << "the whole object comes with the name";
}

TEST(RelogHelperStderr, EachLineIsADebugRecordUnderTheHelpersTarget) {
  // 16383 "a" bytes and then é's two bytes, so the 16 KiB cut falls after é's lead byte; dropping
  // that lone lead leaves the a's, and the rest of the line, "\xa9tail", yields no record.
  const std::string long_line = std::string(16 * 1024 - 1, 'a') + "\xc3\xa9" + "tail";  // é across the cut
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> messages;
  };
  // Inner spaces, a trailing space, JSON text and a blank line all pass through as read; only the
  // line ending goes, and a last line without one still counts.
  const Case cases[] = {
      {"lines as read, CRLF removed", "loading  model \r\n{\"not\":\"parsed\"}\n\nlast", {"loading  model ", R"({"not":"parsed"})", "", "last"}},
      {"bad UTF-8 stops the re-logging", "one\n\xfe\ntwo\n", {"one"}},
      {"an over-long line is cut at a character boundary", long_line + "\nnext\n",
       {std::string(16 * 1024 - 1, 'a'), "next"}},
  };
  for (const auto& c : cases) {
    // Captures records of the "wake" target, the one passed to relog_helper_stderr.
    LogCapture log("wake");
    relog_helper_stderr(pipe_fed_with(c.bytes), "wake");
    std::vector<std::string> messages;
    for (const auto& e : log.events()) {
      EXPECT_EQ(e.level, LogLevel::Debug) << c.name;
      EXPECT_TRUE(e.fields.empty()) << c.name;
      messages.push_back(e.message);
    }
    EXPECT_EQ(messages, c.messages) << c.name;
  }
}

TEST(WriteHelperCommand, WholeLinesOrNothingAndNeverBlocks) {
  // The agent ignores SIGPIPE; so does this test, as a write to a helper
  // that has gone must be an error value.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  // Both ends non-blocking: the writing end as start_helper makes the agent's input end, the
  // reading end so the drain below stops when the pipe is empty.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  OwnedFd reader(fds[0]), writer(fds[1]);
  ASSERT_TRUE(write_helper_command(writer, "pause"));
  // A reader that never reads: the pipe fills, and every line that does not
  // fit is refused whole, short ones and long ones alike.
  const std::string far = "far 16000 " + std::string(9000, 'A');
  int refused = 0;
  // With "pause" still unread, each far line finds queued bytes and is refused whole before any
  // write; only the resume lines can go in.
  for (int i = 0; i < 100; ++i) refused += !write_helper_command(writer, i % 2 ? far : "resume");
  EXPECT_GT(refused, 0);
  std::string all;
  char buf[8192];
  // The non-blocking read fails with EAGAIN once the pipe is empty, ending the drain.
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ASSERT_TRUE(all.starts_with("pause\n"));
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line == "pause" || line == "resume" || line == far);
  EXPECT_EQ(all.back(), '\n') << "no line was cut";

  // Closing the reading end makes the next write fail with EPIPE; with SIGPIPE ignored it comes
  // back as an error whose text is strerror's.
  reader.reset();
  auto gone = write_helper_command(writer, "pause");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "writing to the helper: Broken pipe");
  // An empty descriptor is the closed-input failure, met before any write.
  EXPECT_FALSE(write_helper_command(OwnedFd(), "stop"));
}

struct Seen {
  std::vector<std::string> events;
  ExitStatus status;
};

// Starts the helper and runs a session that collects its events and its exit
// status; the future is ready when the session is done.
std::future<Seen> run_collecting(StartedHelper helper) {
  // Session is a std::function, which needs a copyable callable, so the move-only promise is held
  // through a shared pointer.
  auto done = std::make_shared<std::promise<Seen>>();
  auto seen = done->get_future();
  std::move(helper).run([done](HelperEventReader& events, Process& child) {
    Seen s;
    while (auto e = events.next()) s.events.push_back(e->name);
    // The session waits itself, as the header allows, to see the exit status.
    s.status = child.wait();
    done->set_value(std::move(s));
  });
  return seen;
}

HelperLaunch launch_of(std::optional<fs::path> path, std::string target, std::vector<std::string> args = {}) {
  HelperLaunch launch;
  launch.path = std::move(path);
  launch.target = std::move(target);
  launch.args = std::move(args);
  return launch;
}

FakeHelper::Script script_of(std::vector<std::string> out, FakeHelper::End end, int exit_code = 0) {
  FakeHelper::Script script;
  script.stdout_lines = std::move(out);
  script.end = end;
  script.exit_code = exit_code;
  return script;
}

TEST(StartHelper, RunsTheHelperWithItsArgumentsInputEventsAndStderrThenReapsIt) {
  std::signal(SIGPIPE, SIG_IGN);
  morvel::testing::TempDir dir;
  morvel::testing::ScopedEnv inherited("LD_LIBRARY_PATH", "/a");
  // The first line carries a trailing "\r" the reader must strip; "[1]" is not an object and
  // yields no event; 3 is the exit status checked below.
  auto script = script_of({"{\"event\":\"listening\"}\r", "[1]"}, FakeHelper::End::Input, 3);
  script.stderr_lines = {"model loaded"};
  script.replies = {{"stop", {R"({"event":"stopped"})"}}};
  script.exit_on = "stop";
  FakeHelper wake(dir.path(), "MORVEL_WAKE", script);
  LogCapture log("wake");
  // Spaces and shell syntax in an argument arrive as one argv entry each, unchanged, as the argv
  // check below shows.
  auto launch = launch_of(wake_helper_path(), "wake", {"--listen", "hey morvel", "two words; $(not run)"});
  launch.runtime = "/r";
  auto started = start_helper(launch);
  ASSERT_TRUE(started) << started.error().error.text();
  const pid_t pid = started->pid();
  OwnedFd in = started->take_stdin();
  auto seen = run_collecting(std::move(*started));

  EXPECT_EQ(wake.argv(), (std::vector<std::string>{"--listen", "hey morvel", "two words; $(not run)"}));
  // The runtime folder first, then the inherited "/a" set above.
  EXPECT_EQ(wake.env("LD_LIBRARY_PATH"), "/r:/a");
  EXPECT_EQ(wake.env("MORVEL_INPUT"), std::nullopt);
  ASSERT_TRUE(write_helper_command(in, "pause"));
  ASSERT_TRUE(write_helper_command(in, "stop"));
  // Both lines arrive in order and whole; "stop" draws the "stopped" reply and ends the helper.
  EXPECT_EQ(wake.wait_for_input(2), (std::vector<std::string>{"pause", "stop"}));
  in.reset();

  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready) << "the session did not end";
  const Seen s = seen.get();
  EXPECT_EQ(s.events, (std::vector<std::string>{"listening", "stopped"}));
  EXPECT_EQ(s.status.code, 3);
  EXPECT_TRUE(pid_gone(pid)) << "the helper was not reaped";
  // Standard error went to the "wake" target as a debug record.
  EXPECT_TRUE(log.wait_for("model loaded"));
  EXPECT_EQ(log.events().front().level, LogLevel::Debug);
}

TEST(StartHelper, AHelperThatEndsItselfOrHasExitedIsSeenThroughItsEvents) {
  std::signal(SIGPIPE, SIG_IGN);
  morvel::testing::TempDir dir;
  using End = FakeHelper::End;
  struct Case {
    const char* name;
    FakeHelper::Script script;
    std::vector<std::string> events;
    std::optional<int> code, signal;
  };
  // Traced: exit 1 after one event; a self-kill gives SIGKILL and no code; invalid UTF-8 ends the
  // stream after "a", so "b" is never seen and the hanging helper is killed by the session.
  const Case cases[] = {
      {"exits", script_of({R"({"event":"failed","reason":"usage"})"}, End::Exit, 1), {"failed"}, 1, std::nullopt},
      {"kills itself", script_of({R"({"event":"ready"})"}, End::Kill), {"ready"}, std::nullopt, SIGKILL},
      {"bad UTF-8 then hangs", script_of({R"({"event":"a"})", "\xc3(", R"({"event":"b"})"}, End::Hang), {"a"},
       std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    FakeHelper speak(dir.path() / c.name, "MORVEL_SPEAK", c.script);
    auto started = start_helper(launch_of(speak_helper_path(), "speak"));
    ASSERT_TRUE(started) << c.name << ": " << started.error().error.text();
    const pid_t pid = started->pid();
    OwnedFd in = started->take_stdin();
    auto done = std::make_shared<std::promise<Seen>>();
    auto seen = done->get_future();
    std::move(*started).run([done, pid](HelperEventReader& events, Process& child) {
      Seen s;
      while (auto e = events.next()) s.events.push_back(e->name);
      // A helper still running after its events ended is waited for; the
      // hanging one is ended here so that the wait can finish.
      if (!child.try_wait()) ::kill(pid, SIGKILL);
      s.status = child.wait();
      done->set_value(std::move(s));
    });
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready) << c.name;
    const Seen s = seen.get();
    EXPECT_EQ(s.events, c.events) << c.name;
    EXPECT_EQ(s.status.code, c.code) << c.name;
    EXPECT_EQ(s.status.signal, c.signal) << c.name;
    EXPECT_TRUE(pid_gone(pid)) << c.name;
    // "pause" to a helper that has just exited fails quietly.
    EXPECT_FALSE(write_helper_command(in, "pause")) << c.name;
  }
}

TEST(StartHelper, AMissingOrUnstartableHelperStartsNothing) {
  morvel::testing::TempDir dir;
  const fs::path plain = dir.path() / "not-executable";
  // A regular file without execute bits passes is_helper_file, so it fails only at spawn, with the
  // system's reason.
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  using Kind = HelperStartError::Kind;
  struct Case {
    const char* name;
    std::optional<fs::path> path;
    Kind kind;
    std::string error;
  };
  // Only a path naming a regular file reaches the spawn; the other three stop at "no helper".
  const Case cases[] = {
      {"no path", std::nullopt, Kind::Missing, "no helper"},
      {"empty path", fs::path(), Kind::Missing, "no helper"},
      {"a folder", dir.path(), Kind::Missing, "no helper"},
      {"not executable", plain, Kind::Spawn, "starting " + plain.string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto started = start_helper(launch_of(c.path, "voice"));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().kind, c.kind) << c.name;
    EXPECT_EQ(started.error().error.text(), c.error) << c.name;
  }
}

TEST(StartHelper, AHelperDroppedBeforeItsThreadsStartIsKilledAndReaped) {
  morvel::testing::TempDir dir;
  // A helper that never ends on its own, so only the drop can end it.
  FakeHelper voice(dir.path(), "MORVEL_VOICE", script_of({}, FakeHelper::End::Hang));
  pid_t pid;
  {
    auto started = start_helper(launch_of(voice_helper_path(), "voice"));
    ASSERT_TRUE(started);
    // The started helper leaves scope at the next brace without being run, which must kill and
    // reap the child.
    pid = started->pid();
  }
  EXPECT_TRUE(pid_gone(pid));
}

TEST(VoicePublishers, EventNamesAndDataKeysInByteOrder) {
  using Publisher = void (*)(const proto::OutputSender&, proto::Json);
  const std::pair<Publisher, std::string> cases[] = {
      {publish_listening, "listening"}, {publish_enrol, "enrol"}, {publish_speech, "speech"}, {publish_voice, "voice"}};
  for (const auto& [publish, name] : cases) {
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    // Keys given as state, on, reason come out as on, reason, state.
    publish(tx, proto::Json{{"state", "on"}, {"on", true}, {"reason", "user"}});
    auto line = rx.try_recv();
    ASSERT_TRUE(line) << name;
    EXPECT_FALSE(line->reply_to) << name;
    EXPECT_EQ(line->text, R"({"event":")" + name + R"(","data":{"on":true,"reason":"user","state":"on"}})");
  }
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  { auto gone = std::move(rx); }
  publish_voice(tx, proto::Json{{"state", "done"}});  // a closed channel drops it quietly
}

}  // namespace
}  // namespace morvel::agent
