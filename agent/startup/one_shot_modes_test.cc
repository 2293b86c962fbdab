/*
 * Checks how key folders come from index and logs paths, and the error that read-logs gives when
 * it has no folder.
 */
#include "agent/startup/one_shot_modes.h"

#include <gtest/gtest.h>

#include "agent/startup/options.h"

namespace morvel::agent {
namespace {

TEST(OneShotModes, KeyFolders) {
  EXPECT_EQ(parent_folder("/a/b/index.db"), "/a/b");
  EXPECT_EQ(parent_folder("index.db"), ".");
  EXPECT_EQ(parent_folder("/"), ".");
  EXPECT_EQ(parent_folder("/index.db"), "/");
  EXPECT_EQ(read_logs_key_folder({"--read-logs", "/x/logs", "--index", "/y/i.db"}, "/x/logs"), "/y");
  // A final "--index" with no value falls back to the folder above the logs folder, here "/x".
  EXPECT_EQ(read_logs_key_folder({"--read-logs", "/x/logs", "--index"}, "/x/logs"), "/x");
  EXPECT_EQ(read_logs_key_folder({"--read-logs", "logs"}, "logs"), ".");
  EXPECT_EQ(run_read_logs({"--index", "i", "--read-logs"}).error().text(),
            "--read-logs needs the logs folder\n\n" + std::string(usage_text()));
}

}  // namespace
}  // namespace morvel::agent
