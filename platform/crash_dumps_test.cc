#include "platform/crash_dumps.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/testing/temp_dir.h"

namespace morvel::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in secret, made at run time so that only a process's memory holds
// it whole, never the test program's file.
std::string secret() { return "secret-" + std::to_string(::getpid()) + "-" + std::string(24, 'k'); }

struct Crash {
  bool core_dumped = false;  // as the parent is told
  bool core_holds_secret = false;
  bool any_file = false;  // anything the crash left in its folder
};

// A child that holds the secret, may keep out of crash dumps, and crashes
// in `folder` with cores allowed up to the hard limit.
Crash crash_child(const fs::path& folder, bool keep_out) {
  const std::string held = secret();
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
    if (::chdir(folder.c_str()) != 0) ::_exit(2);
    if (keep_out && !keep_out_of_crash_dumps()) ::_exit(3);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(held.empty() ? 4 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Crash crash;
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended with status " << status;
  crash.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  for (const auto& entry : fs::directory_iterator(folder)) {
    crash.any_file = true;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    crash.core_holds_secret = crash.core_holds_secret || bytes.find(held) != std::string::npos;
  }
  return crash;
}

TEST(CrashDumps, AProcessKeptOutWritesNoCoreWhereAnotherWritesItsSecrets) {
  morvel::testing::TempDir control, kept;
  const Crash plain = crash_child(control.path(), false);
  if (!plain.core_dumped)
    GTEST_SKIP() << "this system writes no core for a crashed process here (its core pattern or limits)";
  // Only a core the test can read proves the check below sees anything.
  if (!plain.core_holds_secret) GTEST_SKIP() << "the cores are written elsewhere than the crashed process's folder";

  const Crash guarded = crash_child(kept.path(), true);
  EXPECT_FALSE(guarded.core_dumped);
  EXPECT_FALSE(guarded.any_file) << "the crash left a file in its folder";
  EXPECT_FALSE(guarded.core_holds_secret);
}

}  // namespace
}  // namespace morvel::platform
