#include "agent/voice/voice_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "platform/executable.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

TEST(HelperLocators, VariableWhateverItsValueElseBesideTheAgent) {
  morvel::testing::TempDir dir;
  const fs::path beside = platform::current_executable()->parent_path() / "morvel-wake";
  std::ofstream(beside) << "#!/bin/sh\n";
  std::ofstream(dir.path() / "helper") << "#!/bin/sh\n";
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
  const Case cases[] = {
      {"/a::/b", "/r", "/r:/a::/b"},
      {"", "/r", "/r:"},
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

}  // namespace
}  // namespace morvel::agent
