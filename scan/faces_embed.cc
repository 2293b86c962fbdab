// Describing a face: aligning it onto the template, cropping it to 160 ×
// 160, and the recogniser's 512 numbers, normalised and quantised.
#include <algorithm>
#include <cmath>
#include <string>

#include "scan/faces.h"
#include "scan/faces_sessions.h"
#include "scan/vectors.h"

namespace morvel::scan {
namespace {

namespace onnx = platform::onnx;

constexpr const char* kFaceEmbedderInput = "input";
constexpr const char* kOutput = "embedding";
constexpr double kTiny = 1.1920929e-7;  // 2^-23
constexpr size_t kCropPlane = size_t{kCropSide} * kCropSide;

// A source coordinate's pixel index, held to the image: edge pixels repeat
// outside it (and a coordinate that is not a number reads the first).
int64_t clamped_index(double v, uint32_t size) {
  if (!(v > 0)) return 0;
  if (v >= size - 1) return size - 1;
  return static_cast<int64_t>(v);
}

std::string dimensions_text(size_t found) {
  return "face model returned " + std::to_string(found) + " dimensions, expected " +
         std::to_string(kFaceEmbeddingSize);
}

// Runs the recogniser on one crop's input and gives its embedding,
// normalised to length 1 (unless it is all but zero).
Result<std::vector<float>> run_recogniser(LockedSession& recogniser, std::span<float> input) {
  std::lock_guard lock(recogniser.lock);
  auto value = onnx::Value::tensor(input, {1, 3, kCropSide, kCropSide});
  if (!value) return fail_with(std::move(value.error()), "building the face recogniser input");
  MORVEL_TRY(std::vector<onnx::Value> outputs, recogniser.session.run({kFaceEmbedderInput}, {value->get()}, {kOutput}));
  auto values = outputs[0].floats();
  if (!values) return fail_with(std::move(values.error()), "reading the face embedding");
  if (values->size() != kFaceEmbeddingSize) return fail(dimensions_text(values->size()));
  std::vector<float> embedding(values->begin(), values->end());
  // Stored codes must stand for numbers: one infinite scale would stop
  // every later grouping of the library.
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); }))
    return fail("face model returned a value that is not a number");
  normalise(embedding);
  return embedding;
}

std::vector<float> recogniser_input(const RgbImage& crop) {
  std::vector<float> input(3 * kCropPlane);
  for (size_t i = 0; i < kCropPlane; ++i)
    for (size_t c = 0; c < 3; ++c) input[c * kCropPlane + i] = (static_cast<float>(crop.rgb[i * 3 + c]) - 127.5f) / 128.0f;
  return input;
}

}  // namespace

Alignment align_to_template(const std::array<float, 10>& landmarks) {
  Point mean;
  for (size_t k = 0; k < 5; ++k) {
    mean.x += landmarks[2 * k];
    mean.y += landmarks[2 * k + 1];
  }
  mean.x /= 5;
  mean.y /= 5;
  double n = 0, dot = 0, cross = 0;
  for (size_t k = 0; k < 5; ++k) {
    const double ax = landmarks[2 * k] - mean.x, ay = landmarks[2 * k + 1] - mean.y;
    const Point& t = kTemplateRelative[k];
    n += ax * ax + ay * ay;
    dot += ax * t.x + ay * t.y;
    cross += ax * t.y - ay * t.x;
  }
  Alignment a;
  if (n > kTiny) {
    a.c = dot / n;
    a.s = cross / n;
  }
  a.bx = kTemplateMean.x - (a.c * mean.x - a.s * mean.y);
  a.by = kTemplateMean.y - (a.s * mean.x + a.c * mean.y);
  return a;
}

RgbImage aligned_crop(const RgbImage& image, const Alignment& a) {
  RgbImage crop;
  crop.width = crop.height = kCropSide;
  crop.rgb.assign(3 * kCropPlane, 0);
  const double det = a.c * a.c + a.s * a.s;
  if (det <= kTiny || image.width == 0 || image.height == 0) return crop;
  for (uint32_t v = 0; v < kCropSide; ++v)
    for (uint32_t u = 0; u < kCropSide; ++u) {
      // The crop pixel's centre, back through the map, to pixel-centred
      // source coordinates.
      const double px = u + 0.5 - a.bx, py = v + 0.5 - a.by;
      const double sx = (a.c * px + a.s * py) / det - 0.5, sy = (-a.s * px + a.c * py) / det - 0.5;
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      const double wx = sx - fx0, wy = sy - fy0;
      const int64_t x0 = clamped_index(fx0, image.width), x1 = clamped_index(fx0 + 1, image.width);
      const int64_t y0 = clamped_index(fy0, image.height), y1 = clamped_index(fy0 + 1, image.height);
      const auto at = [&](int64_t x, int64_t y, size_t c) {
        return static_cast<double>(image.rgb[(static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 3 + c]);
      };
      for (size_t c = 0; c < 3; ++c) {
        const double value = (1 - wx) * (1 - wy) * at(x0, y0, c) + wx * (1 - wy) * at(x1, y0, c) +
                             (1 - wx) * wy * at(x0, y1, c) + wx * wy * at(x1, y1, c);
        const double rounded = std::round(value);
        crop.rgb[(size_t{v} * kCropSide + u) * 3 + c] =
            static_cast<uint8_t>(std::isfinite(rounded) ? std::clamp(rounded, 0.0, 255.0) : 0.0);
      }
    }
  return crop;
}

Result<PhotoFace> embed_face(LockedSession& recogniser, const RgbImage& image, const FaceDetection& d) {
  std::vector<float> input = recogniser_input(aligned_crop(image, align_to_template(d.landmarks)));
  MORVEL_TRY(std::vector<float> embedding, run_recogniser(recogniser, input));
  Quantised q = quantise(embedding);
  PhotoFace face;
  face.codes = std::move(q.codes);
  face.scale = q.scale;
  face.x = saturating_integer(std::max(d.x0, 0.0f));
  face.y = saturating_integer(std::max(d.y0, 0.0f));
  // From the unclamped corner: a face cut by the left or top edge keeps its
  // whole size, and the box is not cut at the right or bottom either.
  face.width = saturating_integer(std::max(d.x1 - d.x0, 0.0f));
  face.height = saturating_integer(std::max(d.y1 - d.y0, 0.0f));
  face.source_width = image.width;
  face.source_height = image.height;
  face.score = d.score;
  return face;
}

Result<void> check_face_recogniser(LockedSession& recogniser) {
  RgbImage grey;
  grey.width = grey.height = kCropSide;
  grey.rgb.assign(3 * kCropPlane, 128);
  std::vector<float> input = recogniser_input(grey);
  MORVEL_TRY_VOID(run_recogniser(recogniser, input));
  return {};
}

}  // namespace morvel::scan
