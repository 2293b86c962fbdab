/*
 * Tests check_wake_phrase against a shell-script fake of the wake helper, found through
 * MORVEL_WAKE. The fixture seeds a wake model and an empty runtime folder in a temporary
 * directory. Each helper() call rewrites the script, which records its arguments, two environment
 * variables and the target of its stdin into files before running the given body. The tests read
 * those files after check(). The cases cover the answer passed on, malformed output, the time and
 * output limits, the library path rule and refusals made before the helper runs.
 */
#include "agent/voice/phrase_check.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/testing/fake_program.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_models.h"
#include "core/testing/temp_dir.h"
#include "platform/runtime_library.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using proto::Json;

class PhraseCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::add_wake_model(models());
    std::filesystem::create_directories(runtime());
  }
  // helper() sets MORVEL_WAKE per test; unsetting it keeps one test's script from being found by
  // the next.
  void TearDown() override { ::unsetenv("MORVEL_WAKE"); }

  std::filesystem::path models() const { return dir.path() / "models"; }
  std::filesystem::path runtime() const { return dir.path() / "runtime"; }

  // A wake helper that records its arguments, its library path and its
  // standard input, then runs `body`.
  void helper(const std::string& body) {
    // "${VAR-unset}" prints "unset" only when the variable is absent, so a set but empty value
    // shows as empty. readlink of fd 0 names what stdin is bound to, expected to be /dev/null.
    const std::string script = "printf '%s\\n' \"$@\" > " + dir.file("args") + "\n" +
                               "echo \"${LD_LIBRARY_PATH-unset} ${MORVEL_INPUT-unset}\" > " + dir.file("env") + "\n" +
                               "readlink /proc/$$/fd/0 > " + dir.file("stdin") + "\n" + body;
    ::setenv("MORVEL_WAKE", testing::write_program(dir.file("morvel-wake"), script).c_str(), 1);
  }
  // The default limits are ten seconds and 64 KiB.
  Json check(std::string_view phrase, PhraseCheckLimits limits = {}) {
    return check_wake_phrase(models(), runtime(), phrase, limits);
  }

  morvel::testing::TempDir dir;
};

TEST_F(PhraseCheckTest, TheHelpersAnswerIsPassedOnWithoutEventAndPieces) {
  // The spaces around the line exercise trimming, and "event" and "pieces" must be gone from the
  // answer.
  helper(R"(echo '  {"event":"checked","ok":true,"phrase":"open sesame","pieces":["▁open","▁se","same"]}  ')");
  EXPECT_EQ(check("open sesame"), (Json{{"ok", true}, {"phrase", "open sesame"}}));
  EXPECT_EQ(testing::read_lines(dir.file("args")),
            (std::vector<std::string>{"--models", models().string(), "--check", "open sesame"}));
  EXPECT_EQ(testing::read_lines(dir.file("stdin")), std::vector<std::string>{"/dev/null"});

  // A nonzero exit and text on stderr still yield the parsed answer.
  helper(R"(echo '{"event":"checked","ok":false,"reason":"common"}'; echo 'on stderr' >&2; exit 1)");
  EXPECT_EQ(check("hello"), (Json{{"ok", false}, {"reason", "common"}})) << "the exit status is not looked at";
}

TEST_F(PhraseCheckTest, AnythingButOneJsonValueIsAHelperFault) {
  const Json helper_fault = {{"ok", false}, {"reason", "helper"}};
  // Each body is a different fault: no output, two lines, a cut-off object, a 0xFF byte that is
  // not UTF-8, and a bare exit.
  for (std::string body : {"true", "echo '{\"ok\":true}'; echo '{\"ok\":false}'", "echo '{\"ok\":'",
                           "printf '{\"ok\":true,\"phrase\":\"\\377\"}'", "exit 3"}) {
    helper(body);
    EXPECT_EQ(check("open sesame"), helper_fault) << body;
  }
  // A value that is not an object is still one value, passed on as it is.
  helper("echo 42");
  EXPECT_EQ(check("open sesame"), Json(42));
}

TEST_F(PhraseCheckTest, AHelperThatHangsOrFloodsIsKilledAndReaped) {
  testing::LogCapture log("morvel_agent");
  // exec makes the recorded pid that of sleep itself, so the check below targets the very process
  // the time limit has to kill.
  helper("echo $$ > " + dir.file("pid") + "\nexec sleep 600");
  EXPECT_EQ(check("open sesame", {.time = 300ms}), (Json{{"ok", false}, {"reason", "helper"}}));
  const auto pid = std::stoi(testing::read_lines(dir.file("pid")).at(0));
  // kill with signal 0 fails with ESRCH only once the process is gone and reaped; an unreaped
  // zombie would still answer.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the helper is gone and reaped";
  EXPECT_EQ(log.with_message("the phrase check did not answer in time").size(), 1u);

  // yes writes valid lines without end. With a 60 s limit, only the 64 KiB output cap can stop it.
  helper("exec yes '{\"ok\":true}'");
  EXPECT_EQ(check("open sesame", {.time = 60s, .output = 64 * 1024}), (Json{{"ok", false}, {"reason", "helper"}}));
  EXPECT_EQ(log.with_message("the phrase check wrote more than it may").size(), 1u);
}

TEST_F(PhraseCheckTest, TheLibraryPathIsLedByTheRuntimeOnlyWhenItsLibraryIsThere) {
  // A microphone is chosen, yet the expected environment below still shows MORVEL_INPUT unset.
  testing::choose_microphone("mic-1", "Desk Mic");
  ::unsetenv("LD_LIBRARY_PATH");
  helper(R"(echo '{"ok":true}')");
  check("open sesame");
  EXPECT_EQ(testing::read_lines(dir.file("env")), std::vector<std::string>{"unset unset"});

  // Only the file's presence is tested, so its contents do not matter.
  std::ofstream(runtime() / std::string(platform::kRuntimeLibraryName)) << "stand-in";
  check("open sesame");
  EXPECT_EQ(testing::read_lines(dir.file("env")), std::vector<std::string>{runtime().string() + " unset"})
      << "no device variable either way";
}

TEST_F(PhraseCheckTest, MissingModelOrHelperIsAnsweredBeforeAnythingRuns) {
  testing::LogCapture log("morvel_agent");
  ::setenv("MORVEL_WAKE", "", 1);
  EXPECT_EQ(check("open sesame"), (Json{{"ok", false}, {"reason", "helper"}}));

  helper(R"(echo '{"ok":true}')");
  std::filesystem::remove_all(models() / std::string(scan::kWakeModelFolder));
  EXPECT_EQ(check("open sesame"), (Json{{"ok", false}, {"reason", "model"}})) << "the stand-in archive cannot unpack";
  EXPECT_EQ(log.with_message("the wake model could not be unpacked").size(), 1u);

  // With the whole models folder gone, the file check refuses first. The helper never runs, so no
  // args file is ever written.
  std::filesystem::remove_all(models());
  EXPECT_EQ(check("open sesame"), (Json{{"ok", false}, {"reason", "model"}}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("args"))) << "the helper never ran";
}

}  // namespace
}  // namespace morvel::agent
