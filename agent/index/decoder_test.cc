/*
 * Tests the start-up probe and the decoder pool against real child processes written as scripts
 * into a temporary folder. The probe tests point MORVEL_DECODE at a shell script and check which
 * answers are accepted, what is logged, and that a hanging helper is killed. The pool tests use a
 * fake decoder whose answer depends on the photo's name and which appends each started pid to
 * "pids" and each request to "requests". After each decode they check the pool's counters under
 * its lock and whether helper processes are gone, reaped or reused.
 */
#include "agent/index/decoder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent/testing/fake_decoder.h"
#include "agent/testing/fake_program.h"
#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using testing::write_program;

// Each output goes straight to probe_output_says_heic, with no process. Trailing white space is
// accepted, while a second value, trailing text, a non-object, or a "heic" that is true-ish but
// not the boolean true is refused.
TEST(DecoderProbeTest, OnlyAnObjectWithHeicTrueIsAccepted) {
  const std::vector<std::pair<std::string, bool>> answers = {
      {"{\"heic\":true}\n", true},
      {"{\"heic\":true}\n\n", true},  // followed by a blank line
      {"  {\"heic\": true, \"other\": 1}\r\n\t ", true},
      {"{\"heic\":false}\n", false},
      {"{\"heic\":\"yes\"}\n", false},
      {"{\"heic\":1}\n", false},
      {"{}\n", false},
      {"[{\"heic\":true}]\n", false},
      {"{\"heic\":true}\n{\"heic\":true}\n", false},  // two values
      {"{\"heic\":true} ok\n", false},
      {"", false},
      {"heic\n", false},
  };
  for (const auto& [output, accepted] : answers) EXPECT_EQ(probe_output_says_heic(output), accepted) << output;
}

class DecoderHelperTest : public ::testing::Test {
 protected:
  // Unsets MORVEL_DECODE so that a later test's decode_helper_path does not find a script from a
  // deleted temporary folder.
  void TearDown() override { ::unsetenv("MORVEL_DECODE"); }
  // Writes `body` as an executable script named morvel-decode and points MORVEL_DECODE at it, so
  // that probe_decode_helper finds it; gives back its path.
  std::string helper(const std::string& body) {
    auto path = write_program(dir.file("morvel-decode"), body);
    ::setenv("MORVEL_DECODE", path.c_str(), 1);
    return path;
  }
  morvel::testing::TempDir dir;
  testing::LogCapture log;
};

TEST_F(DecoderHelperTest, AHelperThatSaysHeicIsUsedWhateverItsStatusAndStderr) {
  // The script exits 9 unless called with --probe, writes noise to stderr, and exits 3 after its
  // answer; acceptance shows that stderr is dropped and the exit status is not looked at.
  auto path = helper("[ \"$1\" = --probe ] || exit 9\necho noise >&2\necho '{\"heic\":true}'\necho\nexit 3");
  EXPECT_EQ(probe_decode_helper(), std::filesystem::path(path));
}

TEST_F(DecoderHelperTest, ARefusingHelperLeavesHeicUndecoded) {
  helper("echo '{\"heic\":false}'");
  EXPECT_FALSE(probe_decode_helper());
  EXPECT_EQ(log.with_message("this system has no HEIC decoder: HEIC is not decoded").size(), 1u);
}

TEST_F(DecoderHelperTest, AHelperThatHangsIsKilledAtTheLimitAndStartUpGoesOn) {
  const std::string pid_file = dir.file("pid");
  // exec keeps the pid written by echo $$ as the pid of the sleeping process, so the test can
  // check that exact process afterwards.
  helper("echo $$ > " + pid_file + "\nexec sleep 300");
  EXPECT_FALSE(probe_decode_helper(300ms));
  EXPECT_EQ(log.with_message("this system has no HEIC decoder: HEIC is not decoded").size(), 1u);
  auto pid = testing::read_lines(pid_file);
  ASSERT_EQ(pid.size(), 1u);
  // Signal 0 only checks that the pid exists, which still holds for a zombie, so failure here
  // means the helper was both killed and reaped.
  EXPECT_NE(::kill(std::stoi(pid[0]), 0), 0) << "the helper is killed and reaped";
}

TEST_F(DecoderHelperTest, AMissingHelperIsAWarning) {
  ::setenv("MORVEL_DECODE", dir.file("absent").c_str(), 1);
  EXPECT_FALSE(probe_decode_helper());
  auto warned = log.with_message("the decode helper is missing: HEIC is not decoded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "morvel_agent::decoder");
}

// ---- The pool, with a fake helper ----

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter sits two characters after the last ')', since the command name in parentheses
  // may itself contain ')'; "123 (sh) S 1" gives 'S'.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

class DecoderPoolTest : public ::testing::Test {
 protected:
  // A shorter answer_limit lets the hang test end in seconds instead of 35.
  std::shared_ptr<DecoderPool> make_pool(std::chrono::milliseconds answer_limit = kDecoderAnswerLimit) {
    return std::make_shared<DecoderPool>(testing::write_fake_decoder(dir.path()), answer_limit);
  }
  Result<scan::RgbImage> decode(DecoderPool& pool, const std::string& name) {
    return decode_with_helper(pool, dir.path() / name, 2048);
  }
  // The pid a "pid" decode reports in its frame.
  pid_t decode_pid(DecoderPool& pool, const std::string& name = "pid") {
    auto image = decode(pool, name);
    EXPECT_TRUE(image) << image.error().text();
    // A successful "pid" decode's frame bytes are read back as decimal text; -1 marks a failed
    // decode, already reported by EXPECT_TRUE.
    return image ? std::stoi(std::string(image->rgb.begin(), image->rgb.end())) : -1;
  }
  std::vector<pid_t> started() {
    std::vector<pid_t> pids;
    for (const auto& line : testing::read_lines(dir.file("pids"))) pids.push_back(std::stoi(line));
    return pids;
  }
  // lent must be back at zero after every decode, whether it succeeded or failed; `idle` is the
  // number of helpers kept for reuse.
  void expect_settled(DecoderPool& pool, std::size_t idle) {
    std::lock_guard lock(pool.lock);
    EXPECT_EQ(pool.lent, 0u);
    EXPECT_EQ(pool.idle.size(), idle);
  }
  morvel::testing::TempDir dir;
};

TEST_F(DecoderPoolTest, AnswersBecomeImagesAndHelpersAreReused) {
  auto pool = make_pool();
  struct Case {
    std::string name;
    uint32_t width, height;
    std::optional<uint32_t> longest;
  };
  // The case names carry the fake's answer: "ok-0x5" checks that a zero-width answer gives an
  // empty frame, and longest stays unset unless the answer has it.
  for (const Case& c : {Case{"ok-3x2-4032", 3, 2, 4032u}, Case{"ok-2048x1536", 2048, 1536, std::nullopt},
                        Case{"ok-0x5", 0, 5, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto image = decode(*pool, c.name);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->longest, c.longest);
    ASSERT_EQ(image->rgb.size(), std::size_t{c.width} * c.height * 3);
    // Frame bytes follow i % 251, so a shifted or partly read frame shows.
    for (std::size_t i = 0; i < image->rgb.size(); ++i)
      if (image->rgb[i] != i % 251) FAIL() << "byte " << i << " differs";
  }
  EXPECT_EQ(started().size(), 1u) << "one helper serves one photo after another";
  // The first request line: decode passes no reserve, so the request carries no "memory" key.
  EXPECT_EQ(testing::read_lines(dir.file("requests"))[0], "{\"max\":2048,\"path\":\"" + dir.file("ok-3x2-4032") + "\"}");
  expect_settled(*pool, 1);
}

TEST_F(DecoderPoolTest, AHelperThatAnswersBadlyIsStoppedAndTheNextDecodeStartsAnother) {
  auto pool = make_pool();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"big", "the decoder answered 3000x2000, larger than asked"},
      {"unreadable", "unreadable"},
      {"refuse", "the decoder refused it"},
      {"no-width", "no width"},
      {"short", "unexpected end of file after 10 of 48 bytes"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    // A "pid" decode first learns the idle helper's pid, so the failing decode runs on that known
    // helper and the decode after it must start another.
    const pid_t before = decode_pid(*pool);
    auto image = decode(*pool, name);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().text(), error);
    EXPECT_TRUE(process_gone(before)) << "the helper is killed and reaped";
    // A failed helper is released rather than given back, so idle is 0; the fresh helper then
    // leaves idle at 1.
    expect_settled(*pool, 0);
    EXPECT_NE(decode_pid(*pool), before);
    expect_settled(*pool, 1);
  }
}

TEST_F(DecoderPoolTest, AHelperThatHangsIsKilledAtTheTimeLimitAndLeavesNoZombie) {
  // too_late prints the limit as seconds in a double, so 1500 ms reads "1.5 s".
  auto pool = make_pool(1500ms);
  auto image = decode(*pool, "hang");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "the decoder did not answer within 1.5 s");
  expect_settled(*pool, 0);
  // This process has no child left, running or unreaped.
  errno = 0;
  // waitpid(-1, WNOHANG) failing with ECHILD means this process has no child at all, so the hung
  // helper was reaped as well as killed.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(DecoderPoolTest, AHelperKilledWhileIdleCostsOneDecode) {
  auto pool = make_pool();
  const pid_t killed = decode_pid(*pool);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // Polls for up to 2000 × 5 ms = 10 s until the helper is a zombie, so the pool lends a dead,
  // unreaped helper to the next decode.
  for (int i = 0; i < 2000 && process_state(killed) != 'Z'; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(process_state(killed), 'Z') << "the killed helper waits to be reaped";
  auto image = decode(*pool, "pid");
  ASSERT_FALSE(image);
  const std::string text = image.error().text();
  // Which error comes depends on whether writing the request or reading the answer notices the
  // dead helper first.
  EXPECT_TRUE(text.starts_with("writing to the child") ||
              text == "the decoder stopped: a crash, or a photo that took too long")
      << text;
  EXPECT_TRUE(process_gone(killed));
  const pid_t fresh = decode_pid(*pool);
  EXPECT_NE(fresh, killed);
  EXPECT_NE(fresh, -1);
}

TEST_F(DecoderPoolTest, AtMostFourHelpersRunAndAFifthDecodeWaitsForOne) {
  auto pool = make_pool();
  std::vector<std::future<pid_t>> decodes;
  // Five concurrent slow decodes: the fifth waits in borrow until one of the four helpers is given
  // back.
  for (int i = 0; i < 5; ++i) decodes.push_back(std::async(std::launch::async, [&] { return decode_pid(*pool, "slow-pid"); }));
  std::set<pid_t> used;
  for (auto& d : decodes) used.insert(d.get());
  EXPECT_EQ(used.size(), kMaxDecoders) << "the fifth decode reuses a returned helper";
  EXPECT_EQ(started().size(), kMaxDecoders);
  expect_settled(*pool, kMaxDecoders);
  // The stack lends the helper returned last first.
  std::vector<pid_t> idle;
  {
    std::lock_guard lock(pool->lock);
    for (auto& helper : pool->idle) idle.push_back(helper.process.pid());
  }
  // borrow pops from the back of idle, so the next decode must use the last pid listed.
  EXPECT_EQ(decode_pid(*pool), idle.back());
}

TEST_F(DecoderPoolTest, AMissingProgramIsAStartingError) {
  auto pool = std::make_shared<DecoderPool>(dir.path() / "absent");
  for (int i = 0; i < 5; ++i) {  // more than four: no failure holds a place
    auto image = decode(*pool, "pid");
    ASSERT_FALSE(image);
    // Each start failure goes through settle_lent, so lent returns to 0 and no later decode is
    // left waiting in borrow.
    EXPECT_TRUE(image.error().text().starts_with("starting " + dir.file("absent") + ": ")) << image.error().text();
  }
  expect_settled(*pool, 0);
}

TEST_F(DecoderPoolTest, TheReaperStopsIdleHelpersAndEndsWithThePool) {
  auto pool = make_pool();
  // A 20 ms tick and a 100 ms idle limit stop the helper within a few ticks of its last use.
  std::thread reaper(reap_idle_decoders, std::weak_ptr<DecoderPool>(pool), 20ms, 100ms);
  const pid_t idle = decode_pid(*pool);
  for (int i = 0; i < 2000 && !process_gone(idle); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(process_gone(idle)) << "an idle helper is stopped after the idle limit";
  expect_settled(*pool, 0);
  // Dropping the only shared_ptr makes the reaper's weak lock fail at its next tick.
  pool.reset();
  reaper.join();  // the reaper ends at its first wake-up without a pool
}

}  // namespace
}  // namespace morvel::agent
