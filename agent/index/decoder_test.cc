#include "agent/index/decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/testing/fake_program.h"
#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using testing::write_program;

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
  void TearDown() override { ::unsetenv("MORVEL_DECODE"); }
  std::string helper(const std::string& body) {
    auto path = write_program(dir.file("morvel-decode"), body);
    ::setenv("MORVEL_DECODE", path.c_str(), 1);
    return path;
  }
  morvel::testing::TempDir dir;
  testing::LogCapture log;
};

TEST_F(DecoderHelperTest, AHelperThatSaysHeicIsUsedWhateverItsStatusAndStderr) {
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
  helper("echo $$ > " + pid_file + "\nexec sleep 300");
  EXPECT_FALSE(probe_decode_helper(300ms));
  EXPECT_EQ(log.with_message("this system has no HEIC decoder: HEIC is not decoded").size(), 1u);
  auto pid = testing::read_lines(pid_file);
  ASSERT_EQ(pid.size(), 1u);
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

}  // namespace
}  // namespace morvel::agent
