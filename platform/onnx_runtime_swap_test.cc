// The inference runtime's library is loaded as the very file that was
// checked. Here the runtime folder and another trade names without end, as
// another account could make them do in a folder it can write: one holds a
// library of the account's own (no runtime, so every load ends and the next
// is tried), the other one that other accounts can write, whose code says
// when it ran. However the names fall, that code never runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/onnx_runtime.h"

namespace morvel::platform::onnx {
namespace {

namespace fs = std::filesystem;

// Puts `library` into a new folder `folder` as the runtime, with `mode`.
void runtime_folder_with(const fs::path& folder, const fs::path& library, fs::perms mode) {
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  fs::copy_file(library, folder / "libonnxruntime.so");
  fs::permissions(folder / "libonnxruntime.so", mode);
}

TEST(OnnxRuntimeSwap, TheLibraryCheckedIsTheLibraryLoaded) {
  testing::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  runtime_folder_with(runtime, MORVEL_INERT_LIBRARY, fs::perms::owner_read | fs::perms::owner_write);
  runtime_folder_with(dir.path() / "planted", MORVEL_PLANTED_LIBRARY, fs::perms::all);
  ::unsetenv("MORVEL_PLANTED_LOADED");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!stop.load(std::memory_order_relaxed))
      ::syscall(SYS_renameat2, folder, "runtime", folder, "planted", RENAME_EXCHANGE);
    ::close(folder);
  });
  int refused = 0, own_opened = 0;
  for (int i = 0; i < 5000 && !::getenv("MORVEL_PLANTED_LOADED") && (refused < 200 || own_opened < 200); ++i) {
    Result<const OrtApi*> loaded = load_runtime(runtime);
    ASSERT_FALSE(loaded) << "neither library is a runtime";
    if (loaded.error().text().starts_with("the inference runtime is not the account's own file: ")) ++refused;
    if (loaded.error().text().ends_with("it is no ONNX Runtime library (no OrtGetApiBase)")) ++own_opened;
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(::getenv("MORVEL_PLANTED_LOADED")) << "a library other accounts can write was loaded";
  // Both libraries were met: the names did trade places under the loads.
  EXPECT_GT(refused, 0);
  EXPECT_GT(own_opened, 0);
}

}  // namespace
}  // namespace morvel::platform::onnx
