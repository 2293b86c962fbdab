/*
 * Puts sherpa-onnx's voice-activity detector behind SpeechGate. Before the detector is created,
 * the model is opened with the inference runtime already loaded in the process, and its input and
 * output names must match one of three known layouts. load_speech_gate configures the detector for
 * 16 kHz audio in kWindow-sample windows, and SherpaGate then answers one window at a time.
 */
#include "wake/gate.h"

#include <dlfcn.h>

#include <array>
#include <string>
#include <vector>

#include "platform/onnx_runtime.h"
#include "wake/sherpa.h"

namespace morvel::wake {
namespace {

namespace onnx = platform::onnx;

constexpr std::string_view kGateNotLoaded = "the speech gate would not load";

struct Layout {
  std::vector<std::string_view> inputs, outputs;
};
// Names are compared in order and in count, so an extra or reordered tensor matches no layout.
const std::array<Layout, 3> kLayouts = {{
    {{"input", "sr", "h", "c"}, {"output", "hn", "cn"}},  // silero 4
    {{"input", "state", "sr"}, {"output", "stateN"}},      // silero 5
    {{"x", "h", "c"}, {"prob", "new_h", "new_c"}},         // the same graph without the rate
}};

bool names_match(const std::vector<onnx::TensorInfo>& found, const std::vector<std::string_view>& wanted) {
  if (found.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (found[i].name != wanted[i]) return false;
  return true;
}

std::string names(const std::vector<onnx::TensorInfo>& all) {
  std::string text;
  for (const onnx::TensorInfo& info : all) text += (text.empty() ? "" : ", ") + info.name;
  return text;
}

// The folder of the inference runtime the library was linked with, so that
// the check runs in the same runtime rather than loading a second one.
Result<std::filesystem::path> linked_runtime_folder() {
  // Finds the runtime's entry point among already loaded objects; dladdr then gives the file it
  // came from.
  void* symbol = dlsym(RTLD_DEFAULT, "OrtGetApiBase");
  Dl_info info{};
  if (!symbol || !dladdr(symbol, &info) || !info.dli_fname) return fail("the inference runtime is not loaded");
  return std::filesystem::path(info.dli_fname).parent_path();
}

class SherpaGate final : public SpeechGate {
 public:
  explicit SherpaGate(const SherpaOnnxVoiceActivityDetector* vad) : vad_(vad) {}
  // The gate owns the detector and destroys it once.
  ~SherpaGate() override { SherpaOnnxDestroyVoiceActivityDetector(vad_); }

  // Finished segments are popped so the detector's queue does not grow; the answer comes from its
  // current detection state.
  bool is_speech(std::span<const float> window) override {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad_, window.data(), static_cast<int32_t>(window.size()));
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad_)) SherpaOnnxVoiceActivityDetectorPop(vad_);
    return SherpaOnnxVoiceActivityDetectorDetected(vad_) != 0;
  }
  void reset() override { SherpaOnnxVoiceActivityDetectorReset(vad_); }

 private:
  const SherpaOnnxVoiceActivityDetector* vad_;
};

}  // namespace

Result<void> check_gate_model(const std::filesystem::path& model) {
  MORVEL_TRY(std::filesystem::path folder, linked_runtime_folder());
  MORVEL_TRY_VOID(onnx::load_runtime(folder));
  MORVEL_TRY(onnx::Session session, onnx::Session::open(model, {.intra_op_threads = 1}));
  for (const Layout& layout : kLayouts)
    if (names_match(session.inputs(), layout.inputs) && names_match(session.outputs(), layout.outputs)) return {};
  return fail("its inputs (" + names(session.inputs()) + ") and outputs (" + names(session.outputs()) +
              ") are not those of a silero voice-activity model");
}

Result<std::unique_ptr<SpeechGate>> load_speech_gate(const std::filesystem::path& model) {
  if (Result<void> checked = check_gate_model(model); !checked)
    return fail_with(std::move(checked.error()), std::string(kGateNotLoaded));
  // Zeroed first so every field not set below is zero.
  auto config = zeroed<SherpaOnnxVadModelConfig>();
  config.silero_vad.model = model.c_str();
  config.silero_vad.threshold = 0.5f;
  config.silero_vad.min_silence_duration = 0.25f;
  config.silero_vad.min_speech_duration = 0.1f;
  config.silero_vad.window_size = static_cast<int32_t>(kWindow);
  config.silero_vad.max_speech_duration = 20.0f;
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.debug = 0;
  const SherpaOnnxVoiceActivityDetector* vad = nullptr;
  try {
    // The second argument is the detector's buffer length in seconds. Exceptions are turned into
    // errors so they do not leave this function.
    vad = SherpaOnnxCreateVoiceActivityDetector(&config, 2.0f);
  } catch (const std::exception& e) {
    return fail_with(Error(e.what()), std::string(kGateNotLoaded));
  } catch (...) {
    return fail(std::string(kGateNotLoaded));
  }
  if (!vad) return fail(std::string(kGateNotLoaded));
  return std::unique_ptr<SpeechGate>(std::make_unique<SherpaGate>(vad));
}

}  // namespace morvel::wake
