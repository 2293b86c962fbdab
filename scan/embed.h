// The image embedding: 768 numbers from the image model that puts photos and
// query texts in one space, so a typed query finds photos by content. Here
// the image side: loading the model, turning a decoded photo into its input,
// running it, and the two compact forms search keeps (a 768-bit sign
// signature for the shortlist, 768 signed bytes and one scale for the
// rerank). Face embeddings share the quantiser.
//
//   std::optional<ImageTower> tower = load_image_tower(models);   // once per run of the index pass
//   MORVEL_TRY(Embedding e, embed_image(*tower, photo));          // on any indexing worker
//   std::vector<uint8_t> bits = signature_bits(e);
//   Quantised q = quantise(e);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/onnx_runtime.h"
#include "scan/heic.h"

namespace morvel::scan {

inline constexpr uint32_t kTowerSide = 256;        // the model's input is 256 × 256
inline constexpr size_t kEmbeddingSize = 768;      // values of an image embedding
inline constexpr int64_t kImageEmbeddingModel = 2; // stored with every embedding of this model

// 768 single-precision values of length 1 (unless the model gave all but
// zeros, which are kept as they are).
using Embedding = std::vector<float>;

// A session of "siglip2-b32-256-vision-int8.onnx" behind a lock: the photos
// of a batch pass through the model one at a time while the rest of their
// analysis runs in parallel. Lives for one run of the index pass.
class ImageTower {
 public:
  ImageTower(ImageTower&&) noexcept = default;
  ImageTower& operator=(ImageTower&&) noexcept = default;

 private:
  friend std::optional<ImageTower> load_image_tower(const std::filesystem::path& models);
  friend Result<Embedding> embed_image(ImageTower& tower, const RgbImage& photo);
  ImageTower(platform::onnx::Session session);

  std::unique_ptr<std::mutex> lock_;
  platform::onnx::Session session_;
};

// The tower, or none: silently when the model file is missing or no regular
// file, or when the inference runtime is not available; after logging ERROR
// "the embedding model would not load" {error} when the model does not load
// or is not the model the catalogue names (input "pixel_values", float
// [1, 3, 256, 256]; output "pooler_output", 768 floats; one trial run on a
// blank image). A wrong model means no tower, never a failure of every
// photo. The session runs one intra-op thread per processor, all of them
// lowered inference threads.
std::optional<ImageTower> load_image_tower(const std::filesystem::path& models);

// The embedding of an upright 8-bit RGB photo: stretched (never cropped) to
// 256 × 256 by a triangle-filter resize, laid out plane by plane as
// (v / 255 − 0.5) × 2, run, checked and normalised. Errors: "building the
// input tensor: …", the runtime's own, "reading pooler_output: …", "model
// returned {n} dimensions, expected 768", "model returned a value that is
// not a number". Safe on many workers at once.
Result<Embedding> embed_image(ImageTower& tower, const RgbImage& photo);

// Divides every value by the values' Euclidean norm (summed in order) when
// it is above 2^−23; leaves values of all but zero as they are.
void normalise(std::span<float> values);

// The model's input for a photo already 256 × 256: 3 × 256 × 256 values.
std::vector<float> tower_input(const RgbImage& square);

// ⌈n / 8⌉ bytes: bit i (of byte i / 8, from its least significant bit) is 1
// when value i is greater than 0; 0 for zero, negative values and NaN.
std::vector<uint8_t> signature_bits(std::span<const float> values);

struct Quantised {
  std::vector<int8_t> codes;  // value i ≈ codes[i] × scale; never −128
  float scale = 0;
};
// Scale = the largest magnitude / 127 (NaN ignored); 0 with all-zero codes
// when that magnitude is at most 2^−23. Codes round halves away from zero;
// a NaN value gives code 0.
Quantised quantise(std::span<const float> values);

}  // namespace morvel::scan
