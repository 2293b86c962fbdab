// The voice-activity model behind the speech detector, run with the
// inference runtime: one 512-sample window at a time, its two recurrent
// states carried from run to run.
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/onnx_runtime.h"
#include "voice/vad.h"

namespace morvel::voice {
namespace {

namespace onnx = platform::onnx;

// Each of the two recurrent states is 2 × 1 × 64 = 128 floats, the kStateSize below.
constexpr int64_t kStateShape[] = {2, 1, 64};
constexpr std::size_t kStateSize = 128;
// One batch row holding one detector window.
constexpr int64_t kWindowShape[] = {1, static_cast<int64_t>(SpeechDetector::kWindow)};

// The names of one model layout.
struct Layout {
  const char* window;  // input
  // When this is null, the layout takes three inputs and no rate.
  const char* rate;    // int64 scalar input given 16000, or null
  const char* h;       // input states
  const char* c;
  const char* prob;  // outputs
  const char* new_h;
  const char* new_c;
};

// Ours, and the original one of the published legacy file.
constexpr Layout kLayouts[] = {
    {"x", nullptr, "h", "c", "prob", "new_h", "new_c"},
    {"input", "sr", "h", "c", "output", "hn", "cn"},
};

// Dimensions the model leaves open, which are negative in the runtime's info, print as "?", as in
// "[2, ?, 64]".
std::string shape_text(const onnx::TensorInfo& info) {
  std::string text = "[";
  for (std::size_t i = 0; i < info.shape.size(); ++i) {
    if (i) text += ", ";
    text += info.shape[i] < 0 ? std::string("?") : std::to_string(info.shape[i]);
  }
  return text + "]";
}

std::string names_text(const std::vector<onnx::TensorInfo>& all) {
  std::string text;
  // Each name is quoted, and the names are joined by ", " as in "x", "h".
  for (const auto& info : all) text += (text.empty() ? "\"" : ", \"") + info.name + "\"";
  // A model with no tensors of this kind reads as "none".
  return text.empty() ? "none" : text;
}

bool has_inputs(const onnx::Session& session, const Layout& layout) {
  // The input count must match exactly, so a model with an extra input fits neither layout.
  // Because the layouts want three and four inputs, at most one layout can match.
  const std::size_t wanted = layout.rate ? 4 : 3;
  return session.inputs().size() == wanted && session.input(layout.window) && session.input(layout.h) &&
         session.input(layout.c) && (!layout.rate || session.input(layout.rate));
}

// A model that would fail on every window, or hand back states too short to
// carry, is refused here rather than found out mid-recording.
Result<void> check_layout(const onnx::Session& session, const Layout& layout) {
  // Checks presence, element type and shape in turn, naming the tensor in the message; `what`
  // tells whether it is an input or an output.
  auto float_tensor = [](const onnx::TensorInfo* info, std::span<const int64_t> shape, const char* what,
                         const char* name) -> Result<void> {
    if (!info) return fail(std::string("the model has no ") + what + " \"" + name + "\"");
    if (info->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || !info->fits(shape))
      return fail(std::string("the model's ") + what + " \"" + name + "\" is " + shape_text(*info) +
                  ", not a float tensor of the expected shape");
    return {};
  };
  MORVEL_TRY_VOID(float_tensor(session.input(layout.window), kWindowShape, "input", layout.window));
  MORVEL_TRY_VOID(float_tensor(session.input(layout.h), kStateShape, "input", layout.h));
  MORVEL_TRY_VOID(float_tensor(session.input(layout.c), kStateShape, "input", layout.c));
  if (layout.rate) {
    // Not null here, because has_inputs already found this input.
    const onnx::TensorInfo* rate = session.input(layout.rate);
    // The rate must be a single int64 value, since run_once feeds it one number.
    if (rate->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || rate->least_elements() != 1)
      return fail(std::string("the model's input \"") + layout.rate + "\" is not one int64 number");
  }
  const onnx::TensorInfo* prob = session.output(layout.prob);
  if (!prob) return fail(std::string("the model has no output \"") + layout.prob + "\"");
  // Only the type of the probability is checked, not its shape; run_once reads its first element
  // and treats an empty result as 0.
  if (prob->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return fail(std::string("the model's output \"") + layout.prob + "\" is not a float tensor");
  MORVEL_TRY_VOID(float_tensor(session.output(layout.new_h), kStateShape, "output", layout.new_h));
  MORVEL_TRY_VOID(float_tensor(session.output(layout.new_c), kStateShape, "output", layout.new_c));
  return {};
}

class VadModel {
 public:
  // The layout is copied, and its names point at string literals that live for the whole program.
  VadModel(onnx::Session session, const Layout& layout) : session_(std::move(session)), layout_(layout) {}

  // The probability of speech in the window; 0, with the states kept, when
  // the run fails.
  float run(std::span<const float> window) {
    // SpeechDetector hands over exactly kWindow samples, which fill window_ completely.
    std::copy(window.begin(), window.end(), window_.begin());
    Result<float> p = run_once();
    // A failed run reads as no speech for this one window, so a single bad step does not end the
    // recording.
    return p ? *p : 0.0f;
  }

 private:
  Result<float> run_once() {
    // The window goes in with shape [1, 512], and both states go in with shape [2, 1, 64].
    MORVEL_TRY(onnx::Value x, onnx::Value::tensor(window_, {1, static_cast<int64_t>(window_.size())}));
    MORVEL_TRY(onnx::Value h, onnx::Value::tensor(h_, {2, 1, 64}));
    MORVEL_TRY(onnx::Value c, onnx::Value::tensor(c_, {2, 1, 64}));
    std::vector<onnx::Value> out;
    if (layout_.rate) {
      MORVEL_TRY(onnx::Value sr, onnx::Value::tensor(rate_, {}));
      // The outputs come back in the order asked for: the probability, then the two states. The
      // indexes below rely on this order.
      MORVEL_TRY(out, session_.run({layout_.window, layout_.rate, layout_.h, layout_.c},
                                   {x.get(), sr.get(), h.get(), c.get()},
                                   {layout_.prob, layout_.new_h, layout_.new_c}));
    } else {
      MORVEL_TRY(out, session_.run({layout_.window, layout_.h, layout_.c}, {x.get(), h.get(), c.get()},
                                   {layout_.prob, layout_.new_h, layout_.new_c}));
    }
    MORVEL_TRY(std::span<const float> prob, out[0].floats());
    MORVEL_TRY(std::span<const float> new_h, out[1].floats());
    MORVEL_TRY(std::span<const float> new_c, out[2].floats());
    // The length check comes before either copy, so a short answer leaves both states as they were
    // for the next window.
    if (new_h.size() < kStateSize || new_c.size() < kStateSize) return fail("the model's states came back short");
    std::copy_n(new_h.begin(), kStateSize, h_.begin());
    std::copy_n(new_c.begin(), kStateSize, c_.begin());
    // Only the first element is the answer; an empty probability reads as 0.
    return prob.empty() ? 0.0f : prob[0];
  }

  onnx::Session session_;
  Layout layout_;
  std::array<float, SpeechDetector::kWindow> window_{};
  // Both states start at zero and carry across every window for the life of this model; nothing
  // resets them.
  std::array<float, kStateSize> h_{};
  std::array<float, kStateSize> c_{};
  // The value of the rate input, passed as a scalar of shape {}.
  std::array<int64_t, 1> rate_{16000};
};

}  // namespace

Result<SpeechDetector> load_speech_detector(const std::filesystem::path& model,
                                            const std::filesystem::path& runtime_folder) {
  // The runtime library must load before any session can open. A failure here is returned without
  // the model path added.
  MORVEL_TRY_VOID(onnx::load_runtime(runtime_folder));
  MORVEL_TRY(onnx::Session session, onnx::Session::open(model, {.intra_op_threads = 1}));
  const Layout* layout = nullptr;
  for (const Layout& candidate : kLayouts)
    if (has_inputs(session, candidate)) layout = &candidate;
  if (!layout)
    return fail_with(Error("its inputs " + names_text(session.inputs()) + " and outputs " +
                           names_text(session.outputs()) + " are not those of a known voice-activity model"),
                     "loading " + model.string());
  // The names matched, so types and shapes are checked now, before any audio is run.
  if (Result<void> ok = check_layout(session, *layout); !ok)
    return fail_with(std::move(ok.error()), "loading " + model.string());
  // Shared ownership makes the lambda copyable, as std::function needs, and every copy drives the
  // same session and states.
  auto vad = std::make_shared<VadModel>(std::move(session), *layout);
  return SpeechDetector([vad](std::span<const float> window) { return vad->run(window); });
}

}  // namespace morvel::voice
