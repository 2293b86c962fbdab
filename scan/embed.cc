/*
 * Loads the image model into an ImageTower and turns decoded photos into unit-length embeddings
 * and sign signatures. load_image_tower finds the model file, starts the inference runtime, opens
 * a session, checks the input and output shapes and makes one trial embedding before handing the
 * tower out. Any failure after the file is found becomes a single ERROR line and no tower.
 * embed_image resizes and lays out the photo outside the tower's lock, runs the session under the
 * lock, then checks and normalises the result. signature_bits reduces an embedding to one bit per
 * value.
 */
#include "scan/embed.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "scan/models.h"
#include "scan/resize.h"
#include "scan/runtime.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
namespace onnx = platform::onnx;

// check_shape and embed_image both look the input and output up by these names, so they must match
// the model's graph exactly.
constexpr const char* kPixelInput = "pixel_values";
constexpr const char* kOutput = "pooler_output";
constexpr int64_t kInputShape[] = {1, 3, kTowerSide, kTowerSide};

std::string dimensions_text(size_t found) {
  return "model returned " + std::to_string(found) + " dimensions, expected " + std::to_string(kEmbeddingSize);
}

// What the catalogue's model is: one float input of [1, 3, 256, 256] named
// "pixel_values" and a float "pooler_output" of 768 values.
Result<void> check_shape(const onnx::Session& session) {
  const onnx::TensorInfo* input = session.input(kPixelInput);
  if (!input || input->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || !input->fits(kInputShape))
    return fail("it has no float input \"pixel_values\" of [1, 3, 256, 256]");
  const onnx::TensorInfo* output = session.output(kOutput);
  if (!output || output->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || !output->is_tensor)
    return fail("it has no float output \"pooler_output\"");
  // A model with the right names but another embedding width, such as 512, is refused here with
  // the same text embed_image would give.
  if (output->least_elements() != static_cast<int64_t>(kEmbeddingSize))
    return fail(dimensions_text(static_cast<size_t>(output->least_elements())));
  return {};
}

}  // namespace

// The mutex is held through a unique_ptr because std::mutex cannot be moved, and the tower has to
// move out of the Result and optional that carry it.
ImageTower::ImageTower(onnx::Session session)
    : lock_(std::make_unique<std::mutex>()), session_(std::move(session)) {}

std::optional<ImageTower> load_image_tower(const fs::path& models) {
  const std::optional<fs::path> found = existing_model_path(models, kImageModel);
  if (!found) return std::nullopt;
  const fs::path& path = *found;
  // Checked only after the file is found, so a missing model stays silent even when the runtime is
  // absent.
  if (!init_inference_runtime()) return std::nullopt;
  // Every failure from here on is gathered into one Result so that it is logged once, with the
  // loading context added to the shape check and the trial run.
  Result<ImageTower> tower = [&]() -> Result<ImageTower> {
    const std::string loading = "loading model " + path.string();
    MORVEL_TRY(onnx::Session session,
               open_model_session(path, {.intra_op_threads = processors_online(), .role = "model"}));
    MORVEL_TRY_VOID(with_context(check_shape(session), loading));
    ImageTower tower(std::move(session));
    // A model that cannot embed a plain grey page would fail every photo.
    RgbImage blank;
    blank.width = blank.height = kTowerSide;
    blank.rgb.assign(size_t{3} * kTowerSide * kTowerSide, 128);
    MORVEL_TRY_VOID(with_context(embed_image(tower, blank), loading));
    return tower;
  }();
  if (!tower) {
    log_event(LogLevel::Error, "morvel_agent::indexer", "the embedding model would not load",
              {field_error("error", tower.error())});
    return std::nullopt;
  }
  return std::move(*tower);
}

// Turns interleaved RGB into three planes: pixel i's red goes to values[i], its green to
// values[65536 + i] and its blue to values[131072 + i]. A byte v becomes (v / 255 − 0.5) × 2, so 0
// gives −1, 255 gives 1 and 128 gives about 0.004. It reads exactly 256 × 256 pixels, so the photo
// must already have that size.
std::vector<float> tower_input(const RgbImage& square) {
  constexpr size_t kPlane = size_t{kTowerSide} * kTowerSide;
  std::vector<float> values(3 * kPlane);
  const uint8_t* pixel = square.rgb.data();
  for (size_t i = 0; i < kPlane; ++i, pixel += 3)
    for (size_t c = 0; c < 3; ++c) values[c * kPlane + i] = (static_cast<float>(pixel[c]) / 255.0f - 0.5f) * 2.0f;
  return values;
}

Result<Embedding> embed_image(ImageTower& tower, const RgbImage& photo) {
  // The resize and the layout happen before the lock, so workers do this part in parallel; only
  // building the tensor and the run are serialised.
  MORVEL_TRY(RgbImage square, resize_rgb(photo, kTowerSide, kTowerSide, ResizeFilter::Triangle));
  std::vector<float> values = tower_input(square);

  Embedding embedding;
  {
    std::lock_guard lock(*tower.lock_);
    Result<onnx::Value> input = onnx::Value::tensor(values, {1, 3, kTowerSide, kTowerSide});
    if (!input) return fail_with(std::move(input.error()), "building the input tensor");
    MORVEL_TRY(std::vector<onnx::Value> outputs, tower.session_.run({kPixelInput}, {input->get()}, {kOutput}));
    Result<std::span<const float>> out = outputs[0].floats();
    if (!out) return fail_with(std::move(out.error()), "reading pooler_output");
    if (out->size() != kEmbeddingSize) return fail(dimensions_text(out->size()));
    // Copied out while outputs, whose memory the span views, is still alive inside this block.
    embedding.assign(out->begin(), out->end());
  }
  // A value that is not a number would be stored as a meaningless signature.
  if (!std::ranges::all_of(embedding, [](float v) { return std::isfinite(v); }))
    return fail("model returned a value that is not a number");
  // Normalised last, so the returned vector has length 1 unless it was all but zero.
  normalise(embedding);
  return embedding;
}

// Value i sets bit i % 8 of byte i / 8 when it is above 0, so 0.1, −0.2, 0, 3 give 0b00001001. A
// partial last byte keeps its unused high bits at 0.
std::vector<uint8_t> signature_bits(std::span<const float> values) {
  std::vector<uint8_t> bits((values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] > 0.0f) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return bits;
}

}  // namespace morvel::scan
