#include "platform/onnx_runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/fault.h"
#include "core/fd.h"
#include "core/own_files.h"
#include "platform/runtime_library.h"

namespace morvel::platform::onnx {
namespace {

struct Runtime {
  std::mutex lock;
  std::filesystem::path library;  // set once loaded
  std::string version;            // set once loaded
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

// A whole file mapped read-only and read ahead in one go, unmapped when the
// last owner lets it go. Null when the file cannot be mapped (missing,
// empty, not a regular file), with the reason in `why`.
//
// For a model in the ONNX format the mapping lives only while its session
// is made: the runtime copies what it keeps either way, but handed the whole
// file in memory it copies each weight once, where reading the file itself
// it grows every weight's copy piece by piece as the file streams in, which
// for a model of some hundred megabytes takes about twice as long.
//
// A model in the runtime's own format is used in place: the session keeps
// the mapping and reads its weights from it for its whole life. Its first
// run touches every weight anyway, and mapping them all at once costs less
// than taking them a fault at a time (65 ms for the session and first run
// of a 290 MB model, against 140-190 ms).
//
// Model files are only ever replaced whole (written beside, then renamed),
// so a mapping sees one complete file.
std::shared_ptr<const void> map_whole_file(const std::filesystem::path& path, size_t* size, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &st) != 0) *why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) *why = "not a regular file";
  else if (st.st_size == 0) *why = "the file is empty";
  else if (mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                           MAP_PRIVATE | MAP_POPULATE, fd, 0);
           mapped == MAP_FAILED)
    *why = std::strerror(errno);
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  *size = static_cast<size_t>(st.st_size);
  return std::shared_ptr<const void>(mapped, [length = *size](const void* p) { ::munmap(const_cast<void*>(p), length); });
}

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

// The runtime runs with all this account may reach, its keys included: only
// a library that no other account made or can change is loaded. The system's
// own files count as the account's (a runtime packaged beside the program is
// root's); the folder may be reached through a link, the library may not.
// The library is opened once and checked and loaded through that one
// descriptor: a name checked and then opened again could by then lead to
// another file, through a folder or link that another account can change.
// A library that cannot be opened is no descriptor and the reason.
struct OpenedLibrary {
  OwnedFd fd;
  std::string why_not;
};
Result<OpenedLibrary> open_runtime_library(const std::filesystem::path& folder, const std::filesystem::path& library) {
  const auto as_own = [](struct stat st) {
    if (st.st_uid == 0) st.st_uid = ::geteuid();
    return st;
  };
  const auto refuse = [](const std::filesystem::path& path, const std::string& why) {
    return fail(Error("the inference runtime is not the account's own file: " + path.string() + ": " + why));
  };
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0)
    if (auto why = not_own_folder(as_own(st))) return refuse(folder, *why);
  // O_NONBLOCK: a FIFO there is refused, not waited on.
  OwnedFd fd(::open(library.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return refuse(library, "it is a symbolic link");
    return OpenedLibrary{OwnedFd(), std::strerror(errno)};
  }
  if (::fstat(fd.get(), &st) != 0) return OpenedLibrary{OwnedFd(), std::strerror(errno)};
  if (auto why = not_own_file(as_own(st))) return refuse(library, *why);
  return OpenedLibrary{std::move(fd), ""};
}

}  // namespace

Result<const OrtApi*> load_runtime(const std::filesystem::path& folder) {
  const std::filesystem::path library = folder / kRuntimeLibraryName;
  Runtime& r = runtime();
  std::lock_guard guard(r.lock);
  MORVEL_TRY(OpenedLibrary checked, open_runtime_library(folder, library));
  if (const OrtApi* loaded = r.api.load()) {
    if (r.library == library) return loaded;
    return fail("loading " + library.string() + ": the runtime at " + r.library.string() +
                " is loaded already");
  }
  if (!checked.fd) return fail("loading " + library.string() + ": " + checked.why_not);
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  // Kept open for the life of the process: the runtime's threads and static
  // state outlive any one session.
  const std::string opened = "/proc/self/fd/" + std::to_string(checked.fd.get());
  void* handle = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // The loader names the descriptor's path; the library's is named here.
    const char* said = ::dlerror();
    std::string_view why = said ? said : "";
    if (why.starts_with(opened + ": ")) why.remove_prefix(opened.size() + 2);
    return fail("loading " + library.string() + ": " + (why.empty() ? "it could not be opened" : std::string(why)));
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
  r.version = base->GetVersionString ? base->GetVersionString() : "";
  r.api.store(api, std::memory_order_release);
  return api;
}

std::string runtime_version() {
  Runtime& r = runtime();
  std::lock_guard guard(r.lock);
  return r.version;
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

namespace {

using SessionOptions = std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)>;

// The options every session shares: threads and spinning as asked.
Result<SessionOptions> session_options(const SessionSettings& settings) {
  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* s = api().CreateSessionOptions(&raw_options))
    return fail_with(status_error(s), "creating an ONNX session builder");
  SessionOptions options(raw_options, [](OrtSessionOptions* o) { api().ReleaseSessionOptions(o); });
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
  return options;
}

// Sets every entry in order; the first refusal is the error.
Result<void> add_config(OrtSessionOptions* options, std::initializer_list<std::pair<const char*, const char*>> entries) {
  for (const auto& [key, value] : entries)
    if (OrtStatus* s = api().AddSessionConfigEntry(options, key, value)) return fail(status_error(s));
  return {};
}

std::string loading_text(const std::filesystem::path& model, const SessionSettings& settings) {
  return settings.role.empty() ? "loading " + model.string()
                               : "loading " + std::string(settings.role) + " " + model.string();
}

}  // namespace

Result<Session> Session::adopt(OrtSession* raw, const std::string& loading) {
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

Result<Session> Session::open(const std::filesystem::path& model, const SessionSettings& settings) {
  Result<OrtEnv*> env = environment();
  if (!env) return fail_with(std::move(env.error()), "creating an ONNX session builder");
  MORVEL_TRY(SessionOptions options, session_options(settings));
  const std::string loading = loading_text(model, settings);
  if (!settings.save_optimised_to.empty()) {
    // The copy is made for this machine and this runtime only, at the level
    // whose result the runtime documents as independent of the processor's
    // vector width (the level above adds layout changes tied to it).
    OrtStatus* s = api().SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_EXTENDED);
    if (!s) s = api().SetOptimizedModelFilePath(options.get(), settings.save_optimised_to.c_str());
    if (s) return fail_with(status_error(s), "saving the optimised model as " + settings.save_optimised_to.string());
    MORVEL_TRY_VOID(add_config(options.get(), {{"session.save_model_format", "ORT"}}),
                    "saving the optimised model as " + settings.save_optimised_to.string());
  }
  OrtSession* raw = nullptr;
  size_t size = 0;
  std::string why;
  if (const std::shared_ptr<const void> bytes = map_whole_file(model, &size, &why)) {
    // Weights kept outside the file stay where the file says, beside it.
    MORVEL_TRY_VOID(
        add_config(options.get(), {{"session.model_external_initializers_file_folder_path", model.parent_path().c_str()}}),
        loading);
    if (OrtStatus* s = api().CreateSessionFromArray(*env, bytes.get(), size, options.get(), &raw))
      return fail_with(status_error(s), loading);
  } else if (OrtStatus* s = api().CreateSession(*env, model.c_str(), options.get(), &raw)) {
    // The runtime opens the file itself and says what is wrong with it.
    return fail_with(status_error(s), loading);
  }
  return adopt(raw, loading);
}

Result<Session> Session::open_in_place(const std::filesystem::path& model, const SessionSettings& settings) {
  Result<OrtEnv*> env = environment();
  if (!env) return fail_with(std::move(env.error()), "creating an ONNX session builder");
  MORVEL_TRY(SessionOptions options, session_options(settings));
  const std::string loading = loading_text(model, settings);
  // Only the runtime's own format, whatever the bytes look like; the graph
  // and every weight are read from the mapping, which the session keeps.
  MORVEL_TRY_VOID(add_config(options.get(), {{"session.load_model_format", "ORT"},
                                             {"session.use_ort_model_bytes_directly", "1"},
                                             {"session.use_ort_model_bytes_for_initializers", "1"}}),
                  loading);
  size_t size = 0;
  std::string why;
  std::shared_ptr<const void> bytes = map_whole_file(model, &size, &why);
  if (!bytes) return fail_with(Error(why), loading);
  OrtSession* raw = nullptr;
  if (OrtStatus* s = api().CreateSessionFromArray(*env, bytes.get(), size, options.get(), &raw))
    return fail_with(status_error(s), loading);
  MORVEL_TRY(Session session, adopt(raw, loading));
  session.session_.get_deleter().model_bytes = std::move(bytes);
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
