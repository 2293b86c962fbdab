/*
 * Keeps the process's inference runtime state: a folder set once and published through an atomic
 * pointer, one cached attempt to load the runtime from it, and a thread manager whose two static
 * hooks let the runtime start and join workers through a replaceable starter. open_model_session
 * either hands the runtime those hooks with spinning off, or leaves threading to the runtime with
 * spinning on.
 */
#include "scan/runtime.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/thread_name.h"
#include "platform/priority.h"
#include "platform/runtime_library.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
namespace onnx = platform::onnx;

// Serialises only the writers; readers go through folder_slot without taking it.
std::mutex folder_lock;
// Written once under folder_lock before its address is published, and never changed afterwards, so
// the pointer handed out stays valid.
fs::path folder_value;
// Null until set; the release store in set_runtime_folder pairs with the acquire loads, so a
// reader that sees the pointer also sees the path.
std::atomic<const fs::path*> folder_slot{nullptr};

fs::path library_in(const fs::path& folder) { return folder / platform::kRuntimeLibraryName; }

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Result<void> load(const fs::path& folder) {
  const fs::path library = library_in(folder);
  // Checked first so a missing library fails with a message naming the expected path.
  if (!is_regular(library)) return fail("no ONNX Runtime at " + library.string());
  MORVEL_TRY_VOID(onnx::load_runtime(folder));
  MORVEL_TRY_VOID(onnx::create_environment());
  log_event(LogLevel::Info, "morvel_scan::models", "ONNX Runtime loaded", {field_display("library", library.string())});
  return {};
}

// An unset folder returns false without logging; a failure is logged only here because
// init_inference_runtime keeps this first answer.
bool first_load() {
  const fs::path* folder = runtime_folder();
  if (!folder) return false;
  Result<void> loaded = load(*folder);
  if (!loaded)
    log_event(LogLevel::Warn, "morvel_agent", "the inference runtime would not open",
              {field_error("error", loaded.error())});
  return loaded.has_value();
}

// What a started thread is to the runtime: the thread, joined by `join`.
struct InferenceThread {
  std::thread thread;
};

void run_inference_worker(OrtThreadWorkerFn worker, void* argument) {
  set_thread_name("indexing-inference");
  // A failure to lower priority is only logged; the worker still runs.
  if (Result<void> lowered = platform::lower_thread_priority(); !lowered)
    log_event(LogLevel::Warn, "morvel_scan::priority", "an inference thread could not lower its priority",
              {field_error("error", lowered.error())});
  worker(argument);
}

}  // namespace

bool set_runtime_folder(fs::path folder) {
  std::lock_guard lock(folder_lock);
  // A later call keeps the first folder: "/first" then "/second" leaves "/first" and returns
  // false.
  if (folder_slot.load(std::memory_order_acquire) != nullptr) return false;
  folder_value = std::move(folder);
  folder_slot.store(&folder_value, std::memory_order_release);
  return true;
}

const fs::path* runtime_folder() { return folder_slot.load(std::memory_order_acquire); }

bool runtime_library_present() {
  const fs::path* folder = runtime_folder();
  return folder != nullptr && is_regular(library_in(*folder));
}

bool init_inference_runtime() {
  static const bool available = first_load();  // once; concurrent first callers wait
  return available;
}

InferenceThreadManager::InferenceThreadManager()
    : InferenceThreadManager([](std::function<void()> body) { return std::thread(std::move(body)); }) {}

InferenceThreadManager::InferenceThreadManager(Starter start)
    : start_(std::move(start)), hooks_{&InferenceThreadManager::create, &InferenceThreadManager::join, this} {}

// The unique_ptr owns the handle until the thread has started; if the starter throws, it frees the
// handle and the runtime gets null, which fails the session. On success the runtime holds it as
// the opaque handle until join takes it back.
OrtCustomThreadHandle InferenceThreadManager::create(void* manager, OrtThreadWorkerFn worker, void* argument) {
  auto* self = static_cast<InferenceThreadManager*>(manager);
  auto handle = std::make_unique<InferenceThread>();
  try {
    handle->thread = self->start_([worker, argument] { run_inference_worker(worker, argument); });
  } catch (const std::system_error& e) {
    const Error error = Error(e.code().message()).context("starting an inference thread");
    log_event(LogLevel::Error, "morvel_scan::runtime", "Failed to create thread using manager: " + error.text());
    return nullptr;
  }
  return reinterpret_cast<OrtCustomThreadHandle>(handle.release());
}

void InferenceThreadManager::join(OrtCustomThreadHandle handle) {
  // Rebuilding the unique_ptr frees the InferenceThread after the join; a null handle does
  // nothing.
  std::unique_ptr<InferenceThread> thread(reinterpret_cast<InferenceThread*>(const_cast<OrtCustomHandleType*>(handle)));
  if (thread && thread->thread.joinable()) thread->thread.join();
}

const InferenceThreadManager& inference_thread_manager() {
  // Never freed, so its hooks stay valid for a session destroyed during static destruction.
  static const InferenceThreadManager* manager = new InferenceThreadManager;  // sessions may outlive statics
  return *manager;
}

int processors_online() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; a non-positive answer falls back to 4.
  return online > 0 ? static_cast<int>(online) : 4;
}

Result<onnx::Session> open_model_session(const fs::path& model, const SessionSetup& setup) {
  // Spinning is on only when the runtime uses its own threads.
  return onnx::Session::open(model, {.intra_op_threads = setup.intra_op_threads,
                                     .threads = setup.threads ? &setup.threads->hooks() : nullptr,
                                     .spin = setup.threads == nullptr,
                                     .role = setup.role});
}

}  // namespace morvel::scan
