// What the model tests share: the real ONNX Runtime placed in a models
// folder's "runtime" of the test process's own, and a recorder of the log
// events a test causes.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/run_tool.h"
#include "platform/testing/thread_stat.h"
#include "core/testing/temp_dir.h"
#include "scan/models.h"
#include "scan/runtime.h"

namespace morvel::scan::testing {

// A models folder holding the runtime library (MORVEL_ONNXRUNTIME_LIBRARY)
// in "runtime", set as the process's runtime folder; made once per process.
// The folder goes when the process exits (every test process makes one, and
// the copy is 26 MB): the loaded library keeps its pages once its name is
// gone. A copy, not a link, so that no test can write through to the real
// library.
inline const std::filesystem::path& models_with_runtime() {
  static const morvel::testing::TempDir models;
  static const bool made = [] {
    const std::filesystem::path runtime = models.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::copy_file(MORVEL_ONNXRUNTIME_LIBRARY, runtime / "libonnxruntime.so");
    set_runtime_folder(runtime);
    return true;
  }();
  (void)made;
  return models.path();
}

// A models folder `folder`/`kind` whose image model is a stand-in tower of
// that kind (see make_tower.py, at MORVEL_MAKE_TOWER).
inline Result<std::filesystem::path> stand_in_models(const std::filesystem::path& folder, const std::string& kind) {
  const std::filesystem::path models = folder / kind;
  std::filesystem::create_directories(models);
  MORVEL_TRY_VOID(morvel::testing::run_tool(
      {"/usr/bin/python3", MORVEL_MAKE_TOWER, kind, (models / std::string(kImageModel)).string()}));
  return models;
}

// This process's threads named "indexing-inference" (its first 15 bytes).
inline std::vector<platform::testing::ThreadStat> inference_threads() {
  std::vector<platform::testing::ThreadStat> found;
  for (const auto& t : platform::testing::this_process_threads())
    if (t.name == "indexing-infere") found.push_back(t);
  return found;
}

// The inference threads once `count` of them have named and lowered
// themselves (each does so as it starts), or what there is after a
// generous wait.
inline std::vector<platform::testing::ThreadStat> settled_inference_threads(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<platform::testing::ThreadStat> found = inference_threads();
    size_t lowered = 0;
    for (const auto& t : found) lowered += t.nice > 0;
    if ((found.size() == count && lowered == count) || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct LoggedLine {
  LogLevel level;
  std::string target, message, fields;  // fields as "name=value " each
};

// Every event logged while it lives.
class LogRecorder {
 public:
  LogRecorder() {
    watch_log([this](LogLevel level, std::string_view target, std::string_view message,
                     const std::vector<LogField>& fields) {
      std::string text;
      for (const LogField& f : fields) text += f.name + "=" + f.value + " ";
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message), text});
    });
  }
  ~LogRecorder() { watch_log(nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LoggedLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

// Each scenario needs a process of its own where the runtime is loaded (or
// found missing) once per process: `body` runs in a child, which reports on
// standard error what went wrong and exits 0 when nothing did.
#define MORVEL_EXPECT_IN_OWN_PROCESS(body)                                  \
  do {                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                         \
    EXPECT_EXIT(                                                            \
        {                                                                   \
          std::string wrong = (body)();                                     \
          if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());  \
          std::_Exit(wrong.empty() ? 0 : 1);                                \
        },                                                                  \
        ::testing::ExitedWithCode(0), "");                                  \
  } while (0)

}  // namespace morvel::scan::testing
