// The inference runtime as the agent's model loaders share it: the folder it
// is loaded from, loading it once per process, the one way a model session
// is set up, and the thread manager that makes a session's workers threads
// of the agent ("indexing-inference", at background priority), so model work
// never competes with the user.
//
//   if (!init_inference_runtime()) return std::nullopt;   // logged once, at the first call
//   MORVEL_TRY(onnx::Session s, open_model_session(path, {.intra_op_threads = processors_online(), .role = "model"}));
//
// Thread-safety: everything here may be called from any thread; the first
// call of `init_inference_runtime` runs once while concurrent callers wait.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "platform/onnx_runtime.h"

namespace morvel::scan {

// Sets the runtime's folder (the models folder's "runtime") for the life of
// the process. Start-up calls it once before any other thread runs; a
// second call changes nothing and gives false. Until it is set the runtime
// counts as absent.
bool set_runtime_folder(std::filesystem::path folder);
// The folder, or null while it is unset.
const std::filesystem::path* runtime_folder();

// Whether the folder is set and the runtime library in it is a regular file
// (after links). Loads nothing and says nothing of whether it would load.
bool runtime_library_present();

// Loads the runtime on the first call and gives whether it is available;
// later calls give the first call's answer at once and log nothing. The
// first call logs INFO "ONNX Runtime loaded" {library}, or WARN "the
// inference runtime would not open" {error} when the library is missing
// ("no ONNX Runtime at {path}") or will not load; nothing when the folder
// was never set. A failed load is not tried again while the process lives.
bool init_inference_runtime();

// Starts the runtime's worker threads of every session it is registered
// with. Each thread is named "indexing-inference", lowers its own priority
// (WARN "an inference thread could not lower its priority" {error} when it
// cannot, and goes on) and runs the runtime's worker. A thread that cannot
// be started is logged at ERROR ("Failed to create thread using manager:
// starting an inference thread: …") and the runtime gets none, so that
// session is not created. A fault inside a worker ends the process, so no
// outcome travels back to the join.
class InferenceThreadManager {
 public:
  // Starts one thread running `body`; throws std::system_error when it
  // cannot, as std::thread does. Tests put a failing one in its place.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  InferenceThreadManager();
  explicit InferenceThreadManager(Starter start);

  // The hooks to register with a session; they point at this manager, which
  // must outlive every session made with them.
  const platform::onnx::ThreadHooks& hooks() const { return hooks_; }

 private:
  static OrtCustomThreadHandle create(void* manager, OrtThreadWorkerFn worker, void* argument);
  static void join(OrtCustomThreadHandle handle);

  Starter start_;
  platform::onnx::ThreadHooks hooks_;
};

// The process's manager, which the loaders register.
const InferenceThreadManager& inference_thread_manager();

// The processors online, or 4 when the system cannot say.
int processors_online();

struct SessionSetup {
  // Whose threads run the session: the manager's (the indexing cycle's
  // models), or the runtime's own at ordinary priority when null.
  const InferenceThreadManager* threads = &inference_thread_manager();
  int intra_op_threads = 0;  // 0 keeps the runtime's default
  std::string_view role = {};  // "model", "detector", …: "loading model <path>"
};

// The shared session set-up: a session builder, the thread manager, the
// thread count, then the model, each failure in those words (see
// platform/onnx_runtime.h). A session run by the manager's threads does not
// let them spin while idle: they share the machine with the indexing
// workers, whose decoding should go on while the model runs, and with the
// user. Needs `init_inference_runtime()` to be true.
Result<platform::onnx::Session> open_model_session(const std::filesystem::path& model, const SessionSetup& setup);

// A model session and the lock that gives it to one worker at a time: a
// session is not safe on two threads at once, and the workers that share it
// hold the lock only while a run's input is made, the model runs and its
// output is copied out.
struct LockedSession {
  std::mutex lock;
  platform::onnx::Session session;
};

}  // namespace morvel::scan
