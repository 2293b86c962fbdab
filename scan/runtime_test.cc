/*
 * Checks the runtime's start-up rules and its thread manager against a real runtime library and
 * detector model. The folder and the load outcome last for the whole process, so each start-up
 * case runs in a process of its own; the thread cases share the loaded runtime and compare the
 * inference threads present before, during and after a session.
 */
#include "scan/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/priority.h"
#include "platform/testing/thread_stat.h"
#include "scan/testing/runtime_fixture.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
namespace onnx = platform::onnx;

const fs::path kDetector = fs::path(MORVEL_OCR_MODELS_DIR) / "ch_PP-OCRv4_det_infer.onnx";

using testing::LoggedLine;
using testing::LogRecorder;

// The answers and the one line logged for a runtime folder set up by `prepare`.
std::string expect_unavailable(const std::function<void(const fs::path& runtime)>& prepare, bool present) {
  // A fresh models folder whose "runtime" subfolder is shaped by `prepare` before being set, so
  // each case starts from a known layout.
  morvel::testing::TempDir models;
  const fs::path runtime = models.path() / "runtime";
  prepare(runtime);
  set_runtime_folder(runtime);
  // The recorder starts after the folder is set and before any load, so it holds only what the two
  // init calls log.
  LogRecorder log;
  if (runtime_library_present() != present) return "runtime_library_present is wrong";
  if (init_inference_runtime()) return "the runtime loaded";
  // The second call must give the cached false and log nothing, which the count of one below
  // checks.
  if (init_inference_runtime()) return "a second call loaded it";
  const std::vector<LoggedLine> events = log.lines();
  if (events.size() != 1) return std::to_string(events.size()) + " events";
  const LoggedLine& e = events[0];
  const std::string library = (runtime / "libonnxruntime.so").string();
  if (e.level != LogLevel::Warn || e.target != "morvel_agent" || e.message != "the inference runtime would not open")
    return "logged " + e.message;
  // A library that exists but will not load fails with a loader error that must name the library;
  // an absent one must fail with exactly the "no ONNX Runtime at" text, with the fields' trailing
  // space.
  if (present ? e.fields.find(library) == std::string::npos
              : e.fields != "error=no ONNX Runtime at " + library + " ")
    return "its error: " + e.fields;
  return "";
}

TEST(InferenceRuntime, UnavailableRuntimes) {
  // Nothing is created: the library is absent, so both checks report it missing.
  MORVEL_EXPECT_IN_OWN_PROCESS([] { return expect_unavailable([](const fs::path&) {}, false); });
  MORVEL_EXPECT_IN_OWN_PROCESS([] {
    // A directory under the library's name is not a regular file, so the library still counts as
    // absent.
    return expect_unavailable([](const fs::path& runtime) { fs::create_directories(runtime / "libonnxruntime.so"); },
                              false);
  });
  MORVEL_EXPECT_IN_OWN_PROCESS([] {
    return expect_unavailable(
        [](const fs::path& runtime) {
          // A file holding text is a regular file, so it counts as present, yet loading it fails.
          fs::create_directories(runtime);
          std::ofstream(runtime / "libonnxruntime.so") << "not a library";
        },
        true);
  });
}

TEST(InferenceRuntime, NoFolderSetIsSilentlyAbsent) {
  MORVEL_EXPECT_IN_OWN_PROCESS([]() -> std::string {
    LogRecorder log;
    // Without set_runtime_folder both answers are false and the load path returns before logging.
    if (runtime_library_present() || init_inference_runtime()) return "a runtime without a folder";
    return log.lines().empty() ? "" : "something was logged";
  });
}

TEST(InferenceRuntime, TheFolderIsSetOnce) {
  MORVEL_EXPECT_IN_OWN_PROCESS([]() -> std::string {
    // A process starts with no folder; the first set wins and the second is refused.
    if (runtime_folder()) return "set before start-up";
    if (!set_runtime_folder("/first") || set_runtime_folder("/second")) return "set twice";
    return *runtime_folder() == "/first" ? "" : "the second folder won";
  });
}

TEST(InferenceRuntime, LoadsTheRealLibraryOnceAndSaysSo) {
  MORVEL_EXPECT_IN_OWN_PROCESS([]() -> std::string {
    const fs::path models = testing::models_with_runtime();
    LogRecorder log;
    // The second init call must return the cached true without a second log line.
    if (!runtime_library_present() || !init_inference_runtime() || !init_inference_runtime()) return "not loaded";
    const std::vector<LoggedLine> events = log.lines();
    if (events.size() != 1) return std::to_string(events.size()) + " events";
    // The single INFO line names the library inside the runtime folder made by the fixture.
    const std::string want = "library=" + (models / "runtime" / "libonnxruntime.so").string() + " ";
    if (events[0].level != LogLevel::Info || events[0].target != "morvel_scan::models" ||
        events[0].message != "ONNX Runtime loaded" || events[0].fields != want)
      return "logged " + events[0].message + " " + events[0].fields;
    return "";
  });
}

using testing::inference_threads;

// The detector runs once on a blank page through a session of `threads`.
Result<void> detect_blank(onnx::Session& session) {
  // One blank 3-channel 64×64 page: 3 × 64 × 64 = 12,288 zeros in the shape {1, 3, 64, 64}.
  std::vector<float> page(3 * 64 * 64, 0.0f);
  MORVEL_TRY(onnx::Value input, onnx::Value::tensor(page, {1, 3, 64, 64}));
  MORVEL_TRY(std::vector<onnx::Value> out, session.run({"x"}, {input.get()}, {"sigmoid_0.tmp_0"}));
  MORVEL_TRY(std::span<const float> map, out[0].floats());
  // A 64×64 input should give one value per pixel, 4,096 in all.
  if (map.size() != 64u * 64u) return fail("a map of " + std::to_string(map.size()) + " values");
  return {};
}

TEST(InferenceThreads, WorkersAreNamedLoweredAndGoWithTheSession) {
  testing::models_with_runtime();
  // Loads, or reuses, the runtime; an earlier test in this process may already have loaded it.
  ASSERT_TRUE(init_inference_runtime());
  // Any inference thread left from an earlier session would make the counts below wrong.
  ASSERT_TRUE(inference_threads().empty());
  {
    Result<onnx::Session> session =
        open_model_session(kDetector, {.intra_op_threads = 4, .role = "detector"});
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_TRUE(detect_blank(*session));
    // Running the detector first makes the runtime start its workers before they are counted.
    const auto workers = testing::settled_inference_threads(3);
    EXPECT_EQ(workers.size(), 3u) << "four intra-op threads: the caller and three workers";
    // Every worker must have lowered itself to the background nice value.
    for (const auto& w : workers) EXPECT_EQ(w.nice, platform::kBackgroundNice) << w.tid;
  }
  // Leaving the block destroys the session, whose join hook must have ended every worker.
  EXPECT_TRUE(inference_threads().empty()) << "joined when the session went";

  // Without the manager the runtime's own threads run, at the caller's priority.
  Result<onnx::Session> own = open_model_session(kDetector, {.threads = nullptr, .intra_op_threads = 4});
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(inference_threads().empty());
}

TEST(InferenceThreads, AThreadThatCannotStartFailsTheSession) {
  testing::models_with_runtime();
  ASSERT_TRUE(init_inference_runtime());
  // A starter that always throws EAGAIN, as std::thread does when no thread can be made, so create
  // returns null for the first worker.
  const InferenceThreadManager refusing([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  });
  LogRecorder log;
  Result<onnx::Session> session =
      open_model_session(kDetector, {.threads = &refusing, .intra_op_threads = 2, .role = "detector"});
  ASSERT_FALSE(session);
  // The session's error phrase takes the role given in the setup.
  EXPECT_EQ(session.error().phrase(), "loading detector " + kDetector.string());
  bool logged = false;
  for (const LoggedLine& e : log.lines())
    logged |= e.level == LogLevel::Error &&
              e.message == "Failed to create thread using manager: starting an inference thread: " +
                               std::error_code(EAGAIN, std::generic_category()).message();
  EXPECT_TRUE(logged);
  // A refused start leaves no thread behind.
  EXPECT_TRUE(inference_threads().empty());
}

TEST(InferenceThreads, SessionSetUpErrorsNameTheirStep) {
  testing::models_with_runtime();
  ASSERT_TRUE(init_inference_runtime());
  morvel::testing::TempDir dir;
  std::ofstream(dir.file("broken.onnx")) << "not a model";
  // A file that is not a model fails at loading, phrased with the "model" role and carrying its
  // underlying causes.
  Result<onnx::Session> broken = open_model_session(dir.path() / "broken.onnx", {.role = "model"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().phrase(), "loading model " + dir.file("broken.onnx"));
  EXPECT_FALSE(broken.error().causes().empty());
}

}  // namespace
}  // namespace morvel::scan
