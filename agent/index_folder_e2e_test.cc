// The built agent against what another account can leave in the folder of
// the index: FIFOs, links, second names and files of its own at the key,
// the secrets and the index, and folders it owns or can write. Each start
// stops at once with an error naming the file, and leaves the folder as it
// was: nothing read, set aside or made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/testing/agent_env.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAgent = MORVEL_AGENT_BINARY;

Result<ProcessOutput> run_agent(const fs::path& index, const fs::path& data, const std::string& input) {
  SpawnOptions o;
  o.argv = {kAgent, "--index", index.string(), "--cache", (data / "cache").string(), "--models",
            (data / "models").string()};
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  testing::isolate_agent(o, (data.parent_path() / "no-decoder").string());
  MORVEL_TRY(Process agent, Process::spawn(o));
  if (!input.empty()) (void)agent.write(input);
  agent.close_stdin();
  return agent.read_all(30s);
}

class IndexFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    fs::create_directories(elsewhere);
    // A library with its key, its index and its log key, as a start leaves it.
    auto made = run_agent(index, data, "{\"id\":1,\"method\":\"quit\"}\n");
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().text());
    for (const char* file : {"index.db", "library.key"}) ASSERT_TRUE(fs::exists(data / file)) << file;
  }

  morvel::testing::TempDir dir;
  const fs::path data = dir.path() / "data", index = data / "index.db", elsewhere = dir.path() / "elsewhere";
};

TEST_F(IndexFolder, WhatAnotherAccountCouldPlantStopsTheStartAndChangesNothing) {
  struct Row {
    const char* name;
    bool needs_root;  // to give a file to another account
    std::function<fs::path(const fs::path& data, const fs::path& elsewhere)> plant;  // gives the index path
    std::string error;  // after "Error: ", with DATA for the data folder
  };
  const auto fifo_at = [](const char* name) {
    return [name](const fs::path& data, const fs::path&) {
      fs::remove(data / name);
      ::mkfifo((data / name).c_str(), 0600);
      return data / "index.db";
    };
  };
  const std::string refused = "a file beside the index is refused: DATA/";
  const std::string advice = "; nothing was read or changed: remove it or move it away, and start again";
  const Row rows[] = {
      {"a FIFO at the library key", false, fifo_at("library.key"),
       refused + "library.key: it is not a regular file" + advice},
      {"a FIFO at the log key", false, fifo_at("log-key.secret"),
       refused + "log-key.secret: it is not a regular file" + advice},
      {"a FIFO at the session", false, fifo_at("cloud-session.secret"),
       refused + "cloud-session.secret: it is not a regular file" + advice},
      {"the index a link to another folder", false,
       [](const fs::path& data, const fs::path& elsewhere) {
         fs::rename(data / "index.db", elsewhere / "index.db");
         fs::create_symlink(elsewhere / "index.db", data / "index.db");
         return data / "index.db";
       },
       refused + "index.db: it is a symbolic link" + advice},
      {"a FIFO at the index's rollback journal", false, fifo_at("index.db-journal"),
       refused + "index.db-journal: it is not a regular file" + advice},
      {"a rollback journal another account made", true,
       [](const fs::path& data, const fs::path&) {
         // Played back, it would write its pages into the index and cut the
         // index to its length.
         std::ofstream(data / "index.db-journal") << std::string(4096, 'j');
         platform::testing::give_to_another_account(data / "index.db-journal");
         return data / "index.db";
       },
       refused + "index.db-journal: it belongs to another account (uid 65534)" + advice},
      {"the index's log a link", false,
       [](const fs::path& data, const fs::path& elsewhere) {
         fs::remove(data / "index.db-wal");  // a quit may leave one
         fs::create_symlink(elsewhere / "index.db-wal", data / "index.db-wal");
         return data / "index.db";
       },
       refused + "index.db-wal: it is a symbolic link" + advice},
      {"the library key with a second name", false,
       [](const fs::path& data, const fs::path& elsewhere) {
         fs::create_hard_link(data / "library.key", elsewhere / "library.key");
         return data / "index.db";
       },
       refused + "library.key: another name leads to the same file" + advice},
      {"an index others can write, restored from a backup drive", false,
       [](const fs::path& data, const fs::path&) {
         fs::permissions(data / "index.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                                                fs::perms::others_read | fs::perms::others_write);
         return data / "index.db";
       },
       // Removing it would throw the library away: narrowing it keeps it.
       refused + "index.db: other accounts can write to it; nothing was read or changed: make it this account's "
                 "alone (chmod 600 DATA/index.db), and start again"},
      {"a copy being encrypted that another account made", true,
       [](const fs::path& data, const fs::path&) {
         fs::copy_file(data / "index.db", data / "index.db.encrypting");
         platform::testing::give_to_another_account(data / "index.db.encrypting");
         return data / "index.db";
       },
       refused + "index.db.encrypting: it belongs to another account (uid 65534)" + advice},
      {"a library key another account made", true,
       [](const fs::path& data, const fs::path&) {
         platform::testing::give_to_another_account(data / "library.key");
         return data / "index.db";
       },
       refused + "library.key: it belongs to another account (uid 65534)" + advice},
      {"a data folder another account owns", true,
       [](const fs::path& data, const fs::path&) {
         platform::testing::give_to_another_account(data);
         return data / "index.db";
       },
       "the index's folder is refused: DATA: it belongs to another account (uid 65534); keep the index in a "
       "folder of this account's that no other account can write, and start again"},
      {"an index alone in a folder others can write", false,
       [](const fs::path& data, const fs::path& elsewhere) {
         fs::permissions(elsewhere, fs::perms::all);
         fs::rename(data / "index.db", elsewhere / "index.db");
         fs::rename(data / "library.key", elsewhere / "library.key");
         return elsewhere / "index.db";
       },
       "the index's folder is refused: ELSEWHERE: other accounts can write to it; keep the index in a folder of "
       "this account's that no other account can write, and start again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    morvel::testing::TempDir own;
    const fs::path d = own.path() / "data", e = own.path() / "elsewhere";
    fs::copy(data, d, fs::copy_options::recursive);
    fs::create_directory(e);
    fs::permissions(e, fs::perms::owner_all);
    const fs::path at = row.plant(d, e);
    const std::vector<std::string> before = morvel::testing::tree_listing(own.path());

    auto ran = run_agent(at, d, "");
    ASSERT_TRUE(ran) << ran.error().text();  // before: the start waited on the FIFO for good
    EXPECT_EQ(ran->status.code, 1) << ran->err;
    std::string want = row.error;
    for (const auto& [word, path] : {std::pair{"DATA", d}, std::pair{"ELSEWHERE", e}})
      for (auto at_word = want.find(word); at_word != std::string::npos; at_word = want.find(word))
        want.replace(at_word, strlen(word), path.string());
    EXPECT_EQ(ran->err.substr(0, ran->err.find('\n')), "Error: " + want) << ran->err;
    EXPECT_EQ(morvel::testing::tree_listing(own.path()), before) << "something beside the index was changed";
  }
}

// The data folder is the person's: it keeps its mode. One others can read
// (a umask of 022, or a folder of photos) is used as it is, the files the
// agent keeps in it owner-only; one its private group can write (a umask of
// 002) is the account's alone too. One that every account can write (a
// umask of zero) is refused, named, and left as it is, not narrowed.
TEST_F(IndexFolder, TheDataFolderKeepsItsMode) {
  const std::optional<gid_t> own_group = platform::testing::private_group_of_this_account();
  struct Row {
    const char* name;
    fs::perms mode;
    bool private_group;  // given the account's private group; skipped without one
    bool starts;
  };
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  const Row rows[] = {
      {"a folder others can read", readable, false, true},
      {"a group folder of the account's private group", readable | fs::perms::group_write | fs::perms::set_gid, true,
       true},
      {"a folder every account can write", fs::perms::all, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.private_group && !own_group) continue;
    if (row.private_group) ASSERT_EQ(::chown(data.c_str(), static_cast<uid_t>(-1), *own_group), 0);
    fs::permissions(data, row.mode);
    const fs::perms before = fs::status(data).permissions();
    auto ran = run_agent(index, data, "{\"id\":1,\"method\":\"quit\"}\n");
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->status.success(), row.starts) << ran->err;
    if (!row.starts)
      EXPECT_EQ(ran->err.substr(0, ran->err.find('\n')),
                "Error: the index's folder is refused: " + data.string() +
                    ": other accounts can write to it; keep the index in a folder of this account's that no other "
                    "account can write, and start again");
    EXPECT_EQ(fs::status(data).permissions(), before);
    EXPECT_EQ(fs::status(index).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ran->err.find("set aside"), std::string::npos) << ran->err;
  }
}

}  // namespace
}  // namespace morvel::agent
