// ONNX Runtime, loaded at run time from a folder the caller names (the
// models folder's "runtime"), never linked: one runtime per process, through
// the C interface at API version 21. Telemetry is switched off before the
// library is opened.
//
//   MORVEL_TRY_VOID(onnx::load_runtime(runtime_folder));
//   MORVEL_TRY(onnx::Session session, onnx::Session::open(model, {.intra_op_threads = 1}));
//   float x[512] = {};
//   MORVEL_TRY(onnx::Value input, onnx::Value::tensor(x, {1, 512}));
//   MORVEL_TRY(std::vector<onnx::Value> out, session.run({"x"}, {input.get()}, {"prob"}));
//   MORVEL_TRY(std::span<const float> prob, out[0].floats());
//
// Thread-safety: loading is safe from any thread and happens once; a Session
// is used by one thread at a time; separate sessions are independent.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::platform::onnx {

inline constexpr uint32_t kApiVersion = 21;

// Sets ORT_DISABLE_TELEMETRY to "1", opens the runtime library in `folder`
// and asks it for API 21. Later calls with the same folder answer at once; a
// different folder is refused, since one process holds one runtime. Errors
// read "loading <library path>: <why>", or, for a folder or library another
// account made or can change (the system's own are trusted), "the inference
// runtime is not the account's own file: <path>: <why>".
Result<const OrtApi*> load_runtime(const std::filesystem::path& folder);

// Makes the process's runtime environment ("default", telemetry off, only
// errors logged) unless it exists. Sessions and tensors make it on first
// use; a caller that wants a failure here rather than at its first session
// calls this after loading. Needs a loaded runtime.
Result<void> create_environment();

// The loaded runtime's version as it gives it ("1.21.0"); empty before the
// runtime is loaded.
std::string runtime_version();

// The runtime's message of a failed status, which is released; success for
// a null status.
Result<void> check(OrtStatus* status);

// One input or output of a model as the runtime reports it.
struct TensorInfo {
  std::string name;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;  // -1 for a dimension fixed only at run time
  bool is_tensor = true;       // false for maps and sequences

  // Whether a tensor of `wanted` shape fits: same rank, each fixed
  // dimension equal.
  bool fits(std::span<const int64_t> wanted) const;
  // Elements when each open dimension is 1.
  int64_t least_elements() const;
};

// An owned tensor value.
class Value {
 public:
  Value() = default;
  explicit Value(OrtValue* value) : value_(value) {}

  // A tensor over the caller's data, which must outlive every run that uses it.
  static Result<Value> tensor(std::span<float> data, std::initializer_list<int64_t> shape);
  static Result<Value> tensor(std::span<int64_t> data, std::initializer_list<int64_t> shape);

  OrtValue* get() const { return value_.get(); }
  // The data of a float tensor; an error for any other value.
  Result<std::span<const float>> floats() const;
  // The dimensions of a tensor; an error for any other value.
  Result<std::vector<int64_t>> shape() const;

 private:
  struct Release {
    void operator()(OrtValue* v) const;
  };
  std::unique_ptr<OrtValue, Release> value_;
};

// How the runtime starts and joins a session's worker threads in place of
// its own: `create` is called with `options` and must start a thread running
// the runtime's worker, or return null when it cannot; `join` waits for one.
struct ThreadHooks {
  OrtCustomCreateThreadFn create = nullptr;
  OrtCustomJoinThreadFn join = nullptr;
  void* options = nullptr;
};

struct SessionSettings {
  int intra_op_threads = 0;              // 0 keeps the runtime's default
  const ThreadHooks* threads = nullptr;  // null: the runtime's own threads
  // Whether idle workers spin for a while before they sleep. Spinning buys
  // a little latency with whole cores; work sharing the machine (a
  // background pass whose other threads decode photos meanwhile) is better
  // off without it.
  bool spin = true;
  // What the model is to its loader ("model", "detector", …): a failed load
  // reads "loading <role> <path>"; without one, "loading <path>".
  std::string_view role = {};
  // When set, `Session::open` also writes the model as it optimised it, in
  // the runtime's own format, to this path, for `Session::open_in_place`
  // to load later. Fit for this runtime on this machine only.
  std::filesystem::path save_optimised_to = {};
};

class Session {
 public:
  // Needs a loaded runtime. Errors, in the order the steps run: "creating an
  // ONNX session builder: …", "lowering inference threads: …" (the thread
  // hooks), "setting inference threads: …" (the count, spinning), "saving
  // the optimised model as <path>: …", "loading [<role> ]<model>: …".
  // Nothing else is set: optimisation (unless a copy is saved), inter-op
  // threads and execution mode keep the runtime's defaults. The model file
  // is mapped into memory while the session is made and handed to the
  // runtime whole, which loads a large model about twice as fast as the
  // runtime reading the file itself.
  static Result<Session> open(const std::filesystem::path& model, const SessionSettings& settings);

  // A model saved in the runtime's own format (`save_optimised_to`), used in
  // place: the file stays mapped for the session's whole life and the
  // runtime reads the graph and every weight from the mapping, so the
  // session is made in milliseconds, its pages shared with the page cache.
  // Anything else (another
  // format, a file cut short, a version this runtime does not read) is
  // refused: "loading [<role> ]<model>: …". The file must not be changed in
  // place while the session lives; replace it by renaming a new one over it.
  static Result<Session> open_in_place(const std::filesystem::path& model, const SessionSettings& settings);

  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }
  const TensorInfo* input(std::string_view name) const;
  const TensorInfo* output(std::string_view name) const;

  // Runs the model once; the outputs come in the order asked.
  Result<std::vector<Value>> run(std::initializer_list<const char*> input_names,
                                 std::initializer_list<const OrtValue*> inputs,
                                 std::initializer_list<const char*> output_names);

 private:
  static Result<Session> adopt(OrtSession* raw, const std::string& loading);

  struct Release {
    void operator()(OrtSession* s) const;
    // The mapped model a session made in place reads from. Kept by the
    // deleter so that it goes only after the session it serves, whether
    // the session is destroyed or replaced by another.
    std::shared_ptr<const void> model_bytes;
  };
  std::unique_ptr<OrtSession, Release> session_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

}  // namespace morvel::platform::onnx
