#include "platform/onnx_runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "core/fault.h"
#include "platform/runtime_library.h"

namespace morvel::platform::onnx {
namespace {

struct Runtime {
  std::mutex lock;
  std::filesystem::path library;  // set once loaded
  std::atomic<const OrtApi*> api{nullptr};  // read without the lock once set
  OrtEnv* env = nullptr;          // made by the first session, kept for the process
  OrtMemoryInfo* cpu = nullptr;   // where tensors over our data live
};

Runtime& runtime() {
  static Runtime* r = new Runtime;  // lives as long as the process, like the library
  return *r;
}

const OrtApi& api() {
  const OrtApi* api = runtime().api.load(std::memory_order_acquire);
  if (!api) fault("the inference runtime was used before it was loaded");
  return *api;
}

Error status_error(OrtStatus* status) {
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return Error(message.empty() ? "the runtime gave no reason" : message);
}

// The process's environment, made once, with telemetry off and only errors
// logged (the runtime writes its log to standard error).
Result<OrtEnv*> environment() {
  Runtime& r = runtime();
  std::lock_guard guard(r.lock);
  if (!r.env) {
    OrtEnv* env = nullptr;
    if (OrtStatus* s = api().CreateEnv(ORT_LOGGING_LEVEL_ERROR, "default", &env))
      return fail_with(status_error(s), "creating the ONNX environment");
    if (OrtStatus* s = api().DisableTelemetryEvents(env)) api().ReleaseStatus(s);
    OrtMemoryInfo* cpu = nullptr;
    if (OrtStatus* s = api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu)) {
      api().ReleaseEnv(env);
      return fail_with(status_error(s), "creating the ONNX environment");
    }
    r.env = env;
    r.cpu = cpu;
  }
  return r.env;
}

// A model file mapped read-only while its session is made. The runtime
// copies what it keeps either way; handed the whole file in memory it copies
// each weight once, where reading the file itself it grows every weight's
// copy piece by piece as the file streams in, which for a model of some
// hundred megabytes takes about twice as long. A model file is only ever
// replaced whole (written beside it, then renamed), so the mapping sees one
// complete file. `bytes` is null when the file cannot be mapped (missing,
// empty): the runtime then opens it itself and says what is wrong.
struct MappedFile {
  explicit MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // Read ahead in one go: the runtime reads every byte at once anyway.
      void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (mapped != MAP_FAILED) {
        bytes = mapped;
        size = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (bytes) ::munmap(bytes, size);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void* bytes = nullptr;
  size_t size = 0;
};

template <typename T>
Result<Value> make_tensor(std::span<T> data, std::initializer_list<int64_t> shape,
                          ONNXTensorElementDataType type) {
  MORVEL_TRY_VOID(environment());
  OrtValue* value = nullptr;
  MORVEL_TRY_VOID(check(api().CreateTensorWithDataAsOrtValue(runtime().cpu, data.data(), data.size_bytes(),
                                                             std::data(shape), shape.size(), type, &value)));
  return Value(value);
}

Result<TensorInfo> describe(OrtTypeInfo* type_info, std::string name) {
  TensorInfo info;
  info.name = std::move(name);
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  Result<void> cast = check(api().CastTypeInfoToTensorInfo(type_info, &tensor));
  if (!cast || !tensor) {
    info.is_tensor = false;
    return info;
  }
  MORVEL_TRY_VOID(check(api().GetTensorElementType(tensor, &info.type)));
  size_t rank = 0;
  MORVEL_TRY_VOID(check(api().GetDimensionsCount(tensor, &rank)));
  info.shape.resize(rank);
  MORVEL_TRY_VOID(check(api().GetDimensions(tensor, info.shape.data(), rank)));
  return info;
}

using InfoGetter = OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**);
using NameGetter = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using CountGetter = OrtStatus* (*)(const OrtSession*, size_t*);

Result<std::vector<TensorInfo>> describe_all(const OrtSession* session, CountGetter count_of, NameGetter name_of,
                                             InfoGetter info_of) {
  OrtAllocator* allocator = nullptr;
  MORVEL_TRY_VOID(check(api().GetAllocatorWithDefaultOptions(&allocator)));
  size_t count = 0;
  MORVEL_TRY_VOID(check(count_of(session, &count)));
  std::vector<TensorInfo> all;
  for (size_t i = 0; i < count; ++i) {
    char* raw = nullptr;
    MORVEL_TRY_VOID(check(name_of(session, i, allocator, &raw)));
    std::string name = raw;
    allocator->Free(allocator, raw);
    OrtTypeInfo* type_info = nullptr;
    MORVEL_TRY_VOID(check(info_of(session, i, &type_info)));
    Result<TensorInfo> info = describe(type_info, std::move(name));
    api().ReleaseTypeInfo(type_info);
    if (!info) return fail(std::move(info.error()));
    all.push_back(std::move(*info));
  }
  return all;
}

const TensorInfo* find(const std::vector<TensorInfo>& all, std::string_view name) {
  for (const TensorInfo& info : all)
    if (info.name == name) return &info;
  return nullptr;
}

}  // namespace

Result<const OrtApi*> load_runtime(const std::filesystem::path& folder) {
  const std::filesystem::path library = folder / kRuntimeLibraryName;
  Runtime& r = runtime();
  std::lock_guard guard(r.lock);
  if (const OrtApi* loaded = r.api.load()) {
    if (r.library == library) return loaded;
    return fail("loading " + library.string() + ": the runtime at " + r.library.string() +
                " is loaded already");
  }
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  // Kept open for the life of the process: the runtime's threads and static
  // state outlive any one session.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail("loading " + library.string() + ": " + (why ? why : "it could not be opened"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base) {
    ::dlclose(handle);
    return fail("loading " + library.string() + ": it is no ONNX Runtime library (no OrtGetApiBase)");
  }
  const OrtApi* api = base->GetApi(kApiVersion);
  if (!api) {
    const char* version = base->GetVersionString ? base->GetVersionString() : "unknown";
    ::dlclose(handle);
    return fail("loading " + library.string() + ": runtime " + version + " does not offer API version " +
                std::to_string(kApiVersion));
  }
  r.library = library;
  r.api.store(api, std::memory_order_release);
  return api;
}

Result<void> create_environment() {
  MORVEL_TRY_VOID(environment());
  return {};
}

Result<void> check(OrtStatus* status) {
  if (!status) return {};
  return fail(status_error(status));
}

bool TensorInfo::fits(std::span<const int64_t> wanted) const {
  if (!is_tensor || shape.size() != wanted.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] >= 0 && shape[i] != wanted[i]) return false;
  return true;
}

int64_t TensorInfo::least_elements() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d < 0 ? 1 : d;
  return n;
}

void Value::Release::operator()(OrtValue* v) const { api().ReleaseValue(v); }

Result<Value> Value::tensor(std::span<float> data, std::initializer_list<int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Result<Value> Value::tensor(std::span<int64_t> data, std::initializer_list<int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

Result<std::span<const float>> Value::floats() const {
  if (!value_) return fail("no value");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  MORVEL_TRY_VOID(check(api().GetTensorTypeAndShape(value_.get(), &info)));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t count = 0;
  Result<void> read = check(api().GetTensorElementType(info, &type));
  if (read) read = check(api().GetTensorShapeElementCount(info, &count));
  api().ReleaseTensorTypeAndShapeInfo(info);
  if (!read) return fail(std::move(read.error()));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("the value is not a float tensor");
  void* data = nullptr;
  MORVEL_TRY_VOID(check(api().GetTensorMutableData(value_.get(), &data)));
  return std::span<const float>(static_cast<const float*>(data), count);
}

Result<std::vector<int64_t>> Value::shape() const {
  if (!value_) return fail("no value");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  MORVEL_TRY_VOID(check(api().GetTensorTypeAndShape(value_.get(), &info)));
  size_t rank = 0;
  Result<void> read = check(api().GetDimensionsCount(info, &rank));
  std::vector<int64_t> dims(rank);
  if (read) read = check(api().GetDimensions(info, dims.data(), rank));
  api().ReleaseTensorTypeAndShapeInfo(info);
  if (!read) return fail(std::move(read.error()));
  return dims;
}

void Session::Release::operator()(OrtSession* s) const { api().ReleaseSession(s); }

Result<Session> Session::open(const std::filesystem::path& model, const SessionSettings& settings) {
  Result<OrtEnv*> env = environment();
  if (!env) return fail_with(std::move(env.error()), "creating an ONNX session builder");
  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* s = api().CreateSessionOptions(&raw_options))
    return fail_with(status_error(s), "creating an ONNX session builder");
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options(
      raw_options, [](OrtSessionOptions* o) { api().ReleaseSessionOptions(o); });
  if (const ThreadHooks* hooks = settings.threads) {
    OrtStatus* s = api().SessionOptionsSetCustomThreadCreationOptions(options.get(), hooks->options);
    if (!s) s = api().SessionOptionsSetCustomCreateThreadFn(options.get(), hooks->create);
    if (!s) s = api().SessionOptionsSetCustomJoinThreadFn(options.get(), hooks->join);
    if (s) return fail_with(status_error(s), "lowering inference threads");
  }
  if (settings.intra_op_threads > 0) {
    if (OrtStatus* s = api().SetIntraOpNumThreads(options.get(), settings.intra_op_threads))
      return fail_with(status_error(s), "setting inference threads");
  }
  if (!settings.spin) {
    if (OrtStatus* s = api().AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"))
      return fail_with(status_error(s), "setting inference threads");
  }
  const std::string loading =
      settings.role.empty() ? "loading " + model.string() : "loading " + std::string(settings.role) + " " + model.string();
  OrtSession* raw = nullptr;
  if (const MappedFile mapped(model); mapped.bytes) {
    // Weights kept outside the file stay where the file says, beside it.
    if (OrtStatus* s = api().AddSessionConfigEntry(options.get(), "session.model_external_initializers_file_folder_path",
                                                   model.parent_path().c_str()))
      return fail_with(status_error(s), loading);
    if (OrtStatus* s = api().CreateSessionFromArray(*env, mapped.bytes, mapped.size, options.get(), &raw))
      return fail_with(status_error(s), loading);
  } else if (OrtStatus* s = api().CreateSession(*env, model.c_str(), options.get(), &raw)) {
    return fail_with(status_error(s), loading);
  }
  Session session;
  session.session_.reset(raw);
  Result<std::vector<TensorInfo>> inputs =
      describe_all(raw, api().SessionGetInputCount, api().SessionGetInputName, api().SessionGetInputTypeInfo);
  if (!inputs) return fail_with(std::move(inputs.error()), loading);
  Result<std::vector<TensorInfo>> outputs =
      describe_all(raw, api().SessionGetOutputCount, api().SessionGetOutputName, api().SessionGetOutputTypeInfo);
  if (!outputs) return fail_with(std::move(outputs.error()), loading);
  session.inputs_ = std::move(*inputs);
  session.outputs_ = std::move(*outputs);
  return session;
}

const TensorInfo* Session::input(std::string_view name) const { return find(inputs_, name); }
const TensorInfo* Session::output(std::string_view name) const { return find(outputs_, name); }

Result<std::vector<Value>> Session::run(std::initializer_list<const char*> input_names,
                                        std::initializer_list<const OrtValue*> inputs,
                                        std::initializer_list<const char*> output_names) {
  if (input_names.size() != inputs.size()) fault("a model run with names and inputs that do not pair");
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  OrtStatus* status = api().Run(session_.get(), nullptr, std::data(input_names), std::data(inputs), inputs.size(),
                                std::data(output_names), output_names.size(), raw.data());
  std::vector<Value> outputs;
  outputs.reserve(raw.size());
  for (OrtValue* v : raw) outputs.emplace_back(v);  // owned even when the run failed half-way
  MORVEL_TRY_VOID(check(status));
  return outputs;
}

}  // namespace morvel::platform::onnx
