#include "agent/startup/socket_setup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

TEST(SocketSetupTest, TheLockFileReplacesTheSocketNamesExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/run/agent.sock", "/run/agent.lock"},
      {"/run/agent.v2.sock", "/run/agent.v2.lock"},
      {"/run/agent", "/run/agent.lock"},
      {"/run.d/agent", "/run.d/agent.lock"},  // a dot in a folder is not an extension
      {"/run/agent.", "/run/agent.lock"},
      {"agent.sock", "agent.lock"},
  };
  for (const auto& [socket, lock] : cases) EXPECT_EQ(lock_path_for(socket), lock) << socket;
}

TEST(SocketSetupTest, TheLockIsHeldOnceAndFreedWithItsDescriptor) {
  testing::TempDir dir;
  const std::string path = dir.file("agent.lock");
  auto first = take_agent_lock(path);
  ASSERT_TRUE(first && first->has_value());
  auto second = take_agent_lock(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());  // held by the first descriptor
  first->reset();
  auto third = take_agent_lock(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());

  auto unopenable = take_agent_lock(dir.file("missing/agent.lock"));
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error().phrase(), "opening " + dir.file("missing/agent.lock"));
}

// Nobody else has business with the lock: it is owner-only whatever the
// umask or an earlier file's mode, and a link planted in its place lends
// the agent no other file.
TEST(SocketSetupTest, TheLockFileIsOwnerOnlyAndNeverALinksTarget) {
  testing::TempDir dir;
  const std::string fresh = dir.file("fresh.lock"), earlier = dir.file("earlier.lock");
  const std::string planted = dir.file("planted.lock");
  const std::string victim = dir.file("victim");
  std::ofstream(earlier) << "";
  ::chmod(earlier.c_str(), 0666);
  std::ofstream(victim) << "someone else's file";
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, planted);

  const mode_t before = ::umask(0);
  auto fresh_lock = take_agent_lock(fresh);
  auto earlier_lock = take_agent_lock(earlier);
  auto planted_lock = take_agent_lock(planted);
  ::umask(before);
  ASSERT_TRUE(fresh_lock && *fresh_lock);
  ASSERT_TRUE(earlier_lock && *earlier_lock);
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  for (const std::string& lock : {fresh, earlier}) EXPECT_EQ(fs::status(lock).permissions(), owner_only) << lock;
  ASSERT_FALSE(planted_lock);
  EXPECT_EQ(planted_lock.error().phrase(), "opening " + planted);
  EXPECT_EQ(fs::status(victim).permissions(), owner_only | fs::perms::group_read | fs::perms::others_read);

  // Nor is anything but a regular file taken for the lock: a FIFO made there
  // would hold the start until someone opened its other end, and a reader
  // there lets it open at once.
  const std::string fifo = dir.file("fifo.lock"), read_fifo = dir.file("read-fifo.lock");
  for (const std::string& path : {fifo, read_fifo}) ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
  const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& path : {fifo, read_fifo}) {
    auto taken = take_agent_lock(path);
    ASSERT_FALSE(taken) << path;
    EXPECT_EQ(taken.error().text(), "opening " + path + ": it is not a regular file");
  }
  ::close(reader);

  // Nor a hard link to another file: the lock would change its mode.
  const std::string hard = dir.file("hard.lock");
  fs::create_hard_link(victim, hard);
  auto linked = take_agent_lock(hard);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "opening " + hard + ": another name leads to the same file");
  EXPECT_EQ(fs::status(victim).permissions(), owner_only | fs::perms::group_read | fs::perms::others_read);
}

// In a socket folder others share, another account may have made the lock
// first: the start says which file and whose it is, and leaves it alone.
TEST(SocketSetupTest, ALockAnotherAccountMadeIsNamedWithItsOwner) {
  testing::TempDir dir;
  const std::string lock = dir.file("agent.lock");
  std::ofstream(lock) << "";
  ::chmod(lock.c_str(), 0666);
  if (!platform::testing::give_to_another_account(lock)) GTEST_SKIP() << platform::testing::kOnlyRootGives;
  const struct passwd* owner = ::getpwuid(platform::testing::kAnotherAccount);
  const std::string whose = std::string("uid 65534") + (owner ? std::string(", ") + owner->pw_name : "");

  Result<std::optional<AgentLock>> taken;
  {
    platform::testing::PermissionBitsApply as_an_ordinary_account;
    taken = take_agent_lock(lock);
  }
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "opening " + lock + ": it belongs to another account (" + whose +
                                      "); remove it, or give the socket a folder of your own");
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u) << "another account's file is left as it was";
}

// Likewise a socket another account left where this one would listen: it
// cannot be removed, and the start says whose it is.
TEST(SocketSetupTest, ASocketAnotherAccountMadeIsNamedWithItsOwner) {
  testing::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  const std::string sock = (shared / "agent.sock").string();
  auto listening = bind_listener(sock);
  ASSERT_TRUE(listening) << listening.error().text();
  ::close(*listening);
  if (!platform::testing::give_to_another_account(sock) || !platform::testing::give_to_another_account(shared))
    GTEST_SKIP() << platform::testing::kOnlyRootGives;
  const struct passwd* owner = ::getpwuid(platform::testing::kAnotherAccount);
  const std::string whose = std::string("uid 65534") + (owner ? std::string(", ") + owner->pw_name : "");

  // As an ordinary account it cannot be removed; as root it could, and
  // would cut off whatever listens there.
  for (const bool as_root : {false, true}) {
    Result<void> removed;
    {
      std::optional<platform::testing::PermissionBitsApply> as_an_ordinary_account;
      if (!as_root) as_an_ordinary_account.emplace();
      removed = remove_stale_socket(sock);
    }
    ASSERT_FALSE(removed) << as_root;
    EXPECT_EQ(removed.error().text(), "removing " + sock + ": it belongs to another account (" + whose +
                                          "); remove it, or give the socket a folder of your own");
    EXPECT_TRUE(fs::exists(fs::symlink_status(sock))) << as_root;
  }
}

// Whoever else can write the socket's folder could remove the socket and
// listen in its place, taking the requests meant for the agent: such a
// folder is refused before anything is written there. In a sticky folder of
// this account's or root's (the system's temporary folder) no one else can
// take the socket's name away, and it is used.
TEST(SocketSetupTest, TheSocketsFolderIsTheAccountsOwnOrStickyElseNothingIsWrittenThere) {
  namespace pt = platform::testing;
  if (::geteuid() != 0) GTEST_SKIP() << pt::kOnlyRootGives;
  const auto folder = [](const fs::path& path, fs::perms mode) {
    fs::create_directory(path);
    fs::permissions(path, mode);
    return path;
  };
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  const fs::perms group_folder = readable | fs::perms::group_write | fs::perms::set_gid;
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  const std::optional<gid_t> own_group = pt::private_group_of_this_account();
  struct Row {
    const char* name;
    std::function<fs::path(const fs::path& dir)> setup;  // lays out the socket's folder below `dir`
    std::string why;  // the folder below `dir` and why it is refused; empty when it is used
  };
  const Row rows[] = {
      {"the account's own folder", [&](const fs::path& dir) { return folder(dir / "run", fs::perms::owner_all); }},
      {"the account's folder others can read", [&](const fs::path& dir) { return folder(dir / "run", readable); }},
      {"a sticky folder of the account's open to all", [&](const fs::path& dir) { return folder(dir / "tmp", sticky); }},
      {"the system's temporary folder", [](const fs::path&) { return fs::temp_directory_path(); }},
      {"a group folder of the account's private group",
       [&](const fs::path& dir) {
         const fs::path run = folder(dir / "run", group_folder);
         if (own_group) EXPECT_EQ(::chown(run.c_str(), static_cast<uid_t>(-1), *own_group), 0);
         fs::permissions(run, group_folder);  // a change of group clears the set-group-id bit
         return run;
       }},
      {"the account's folder open to all", [&](const fs::path& dir) { return folder(dir / "run", fs::perms::all); },
       "run: other accounts can write to it"},
      {"a group folder shared with another account",
       [&](const fs::path& dir) {
         const fs::path shared = folder(dir / "shared", group_folder);
         EXPECT_TRUE(pt::give_to_a_shared_group(shared));
         fs::permissions(shared, group_folder);
         return shared;
       },
       "shared: other accounts can write to it"},
      {"another account's folder",
       [&](const fs::path& dir) {
         const fs::path theirs = folder(dir / "theirs", readable);
         std::ofstream(theirs / "notes.txt") << "theirs";
         EXPECT_TRUE(pt::give_to_another_account(theirs / "notes.txt") && pt::give_to_another_account(theirs));
         return theirs;
       },
       "theirs: it belongs to another account (uid 65534)"},
      {"another account's sticky folder",
       [&](const fs::path& dir) {
         const fs::path theirs = folder(dir / "theirs", sticky);
         EXPECT_TRUE(pt::give_to_another_account(theirs));
         return theirs;
       },
       "theirs: it belongs to another account (uid 65534)"},
      {"another account's link to a folder of the account's",
       [&](const fs::path& dir) {
         fs::create_directory_symlink(folder(dir / "run", fs::perms::owner_all), dir / "link");
         EXPECT_TRUE(pt::give_to_another_account(dir / "link"));
         return dir / "link";
       },
       "link: it belongs to another account (uid 65534)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    // A name of this test's own, also in the system's temporary folder.
    const std::string sock = (row.setup(dir.path()) / (dir.path().filename().string() + ".sock")).string();
    const std::vector<std::string> before = morvel::testing::tree_listing(dir.path());

    auto claimed = claim_library(sock);
    if (row.why.empty()) {
      ASSERT_TRUE(claimed && *claimed) << (claimed ? "another agent holds it" : claimed.error().text());
      ::close((*claimed)->listener);
      EXPECT_TRUE(fs::is_socket(fs::symlink_status(sock)));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_path_for(sock))));
      fs::remove(sock);
      fs::remove(lock_path_for(sock));
      continue;
    }
    EXPECT_FALSE(claimed) << "the folder was used";
    if (!claimed)
      EXPECT_EQ(claimed.error().text(), "the socket's folder is refused: " + (dir.path() / row.why).string() +
                                            "; give the socket a folder of this account's that no other account "
                                            "can write, and start again");
    EXPECT_EQ(morvel::testing::tree_listing(dir.path()), before) << "nothing is written there";
  }
}

TEST(SocketSetupTest, OnlyASocketIsRemovedAndTheNewOneIsOwnerOnly) {
  testing::TempDir dir;
  const std::string sock = dir.file("agent.sock");
  EXPECT_TRUE(remove_stale_socket(sock).has_value());  // nothing there

  const mode_t before = ::umask(022);
  auto fd = bind_listener(sock);
  const mode_t during = ::umask(before);
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  EXPECT_EQ(during, 022u);  // restored after binding
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(bind_listener(sock).has_value());  // the path is taken
  ::close(*fd);
  EXPECT_TRUE(remove_stale_socket(sock).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));

  // Never removed: a regular file, a folder, a link (even to a socket).
  std::ofstream(dir.file("file")) << "data";
  fs::create_directory(dir.file("folder"));
  auto other = bind_listener(dir.file("real.sock"));
  ASSERT_TRUE(other.has_value());
  fs::create_symlink(dir.file("real.sock"), dir.file("link.sock"));
  for (const char* name : {"file", "folder", "link.sock"}) {
    auto removed = remove_stale_socket(dir.file(name));
    ASSERT_FALSE(removed.has_value()) << name;
    EXPECT_EQ(removed.error().phrase(), "removing " + dir.file(name));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.file(name)))) << name;
  }
  ::close(*other);
}

TEST(SocketSetupTest, SocketPathLengthLimit) {
  EXPECT_TRUE(check_socket_path(std::string(103, 'a')).has_value());
  auto refused = check_socket_path("/" + std::string(103, 'a'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "the socket path is 104 bytes, more than a unix socket allows: /" + std::string(103, 'a'));
  auto nul = bind_listener(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().phrase(), "listening on " + std::string("/tmp/a\0b", 8));
}

}  // namespace
}  // namespace morvel::agent
