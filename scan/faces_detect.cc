// Finding faces: the detector's two runs, decoding its outputs per anchor,
// and merging the runs.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "scan/faces.h"
#include "scan/faces_sessions.h"
#include "scan/resize.h"

namespace morvel::scan {
namespace {

namespace onnx = platform::onnx;

// The name of the detector's single input tensor, passed to the session run in run_detector.
constexpr const char* kFaceDetectorInput = "input";
// The output prefixes in the order run_detector hands them on; their index also picks the matching
// entry of kValuesPerAnchor and the slot in detect_at's callback.
constexpr std::array<std::string_view, 4> kPrefixes = {"cls", "obj", "bbox", "kps"};
constexpr std::array<size_t, 4> kValuesPerAnchor = {1, 1, 4, 10};
// One colour plane of the 640 × 640 input, 409600 floats; the input holds three such planes back
// to back.
constexpr size_t kPlane = size_t{kDetectorSide} * kDetectorSide;

// One anchor per grid cell, so at stride 8 there are 80 × 80 = 6400 anchors, at 16 there are 1600
// and at 32 there are 400.
size_t anchors_at(uint32_t stride) {
  const size_t columns = kDetectorSide / stride;
  return columns * columns;
}

std::string output_name(size_t prefix, uint32_t stride) {
  return std::string(kPrefixes[prefix]) + "_" + std::to_string(stride);
}

// Runs the detector on one input and hands each output (stride by stride,
// in the order cls, obj, bbox, kps) to `read` while the session's lock is
// held, since the outputs live in the session's run.
using ReadOutput = std::function<Result<void>(size_t stride_index, size_t prefix, std::span<const float> values)>;

// The twelve outputs are requested stride by stride, four per stride, so output s × 4 + p belongs
// to stride index s and prefix p. The lock spans the run and every read, because the spans point
// into outputs owned by this call.
Result<void> run_detector(LockedSession& detector, std::span<float> input, const ReadOutput& read) {
  std::lock_guard lock(detector.lock);
  auto value = onnx::Value::tensor(input, {1, 3, kDetectorSide, kDetectorSide});
  if (!value) return fail_with(std::move(value.error()), "building the face detector input");
  MORVEL_TRY(std::vector<onnx::Value> outputs,
             detector.session.run({kFaceDetectorInput}, {value->get()},
                                  {"cls_8", "obj_8", "bbox_8", "kps_8", "cls_16", "obj_16", "bbox_16", "kps_16",
                                   "cls_32", "obj_32", "bbox_32", "kps_32"}));
  // The first output that cannot be read as floats, or that `read` rejects, ends the loop with
  // that error.
  for (size_t s = 0; s < kDetectorStrides.size(); ++s)
    for (size_t p = 0; p < kPrefixes.size(); ++p) {
      auto values = outputs[s * kPrefixes.size() + p].floats();
      if (!values)
        return fail_with(std::move(values.error()),
                         "reading " + std::string(kPrefixes[p]) + " at stride " + std::to_string(kDetectorStrides[s]));
      MORVEL_TRY_VOID(read(s, p, *values));
    }
  return {};
}

// One run at `factor` of the 640 side: the image scaled so its longer side
// is 640 × factor, in the top-left corner of a black 640 × 640 input, planes
// blue, green, red, values 0 to 255.
Result<std::vector<FaceDetection>> detect_at(LockedSession& detector, const RgbImage& image, double factor) {
  // The scale that fits the longer side to 640 × factor: a 4000 × 3000 image gives min(0.16,
  // 0.2133) = 0.16 and 640 × 480 at factor 1, or 0.08 and 320 × 240 at factor 0.5.
  const double s = std::min(kDetectorSide * factor / image.width, kDetectorSide * factor / image.height);
  const auto side = [&](uint32_t length) {
    // Each side is held to 1 through 640, so a very thin image still keeps one pixel and never
    // overruns the input.
    return static_cast<uint32_t>(std::clamp(std::round(length * s), 1.0, double{kDetectorSide}));
  };
  const uint32_t w = side(image.width), h = side(image.height);
  MORVEL_TRY(RgbImage scaled, resize_rgb(image, w, h, ResizeFilter::Triangle));

  std::vector<float> input(3 * kPlane, 0.0f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The scaled image is read as w × h packed RGB triples and written into the planes in the
      // order blue, green, red; the part of the input past w and h stays 0.
      const uint8_t* pixel = &scaled.rgb[(size_t{y} * w + x) * 3];
      const size_t at = size_t{y} * kDetectorSide + x;
      input[at] = pixel[2];
      input[kPlane + at] = pixel[1];
      input[2 * kPlane + at] = pixel[0];
    }

  std::vector<FaceDetection> found;
  StrideOutputs current;
  // Collects the four spans of one stride and decodes them once the last prefix, kps, arrives.
  // This relies on run_detector's order, and the spans are only used while that call still holds
  // the outputs.
  MORVEL_TRY_VOID(run_detector(detector, input, [&](size_t stride_index, size_t prefix, std::span<const float> v) -> Result<void> {
    std::span<const float>* slots[] = {&current.cls, &current.obj, &current.bbox, &current.kps};
    *slots[prefix] = v;
    if (prefix + 1 < kPrefixes.size()) return Result<void>();
    current.stride = kDetectorStrides[stride_index];
    MORVEL_TRY(std::vector<FaceDetection> faces, decode_stride(current));
    found.insert(found.end(), faces.begin(), faces.end());
    return Result<void>();
  }));

  // Back to the pixels of the source image.
  for (FaceDetection& d : found) {
    // The image sits at the top-left corner of the input, so dividing by s alone maps back to
    // source pixels.
    for (float* v : {&d.x0, &d.y0, &d.x1, &d.y1}) *v = static_cast<float>(*v / s);
    for (float& v : d.landmarks) v = static_cast<float>(v / s);
  }
  return found;
}

// Intersection over union, 0 when the union is empty. Two 10 × 10 boxes shifted 5 pixels sideways
// share 50 of 150, giving 1/3, so neither suppresses the other.
float overlap(const FaceDetection& a, const FaceDetection& b) {
  const auto area = [](const FaceDetection& d) { return std::max(d.x1 - d.x0, 0.0f) * std::max(d.y1 - d.y0, 0.0f); };
  const float w = std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0), 0.0f);
  const float h = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0f);
  const float common = w * h;
  const float either = area(a) + area(b) - common;
  return either > 0.0f ? common / either : 0.0f;
}

}  // namespace

Result<std::vector<FaceDetection>> decode_stride(const StrideOutputs& out) {
  const size_t columns = kDetectorSide / out.stride;
  // The anchor count is taken from the shorter of cls and obj; bbox and kps must then cover it.
  const size_t anchors = std::min(out.cls.size(), out.obj.size());
  if (out.bbox.size() < 4 * anchors || out.kps.size() < 10 * anchors)
    return fail("the face detector gave " + std::to_string(out.bbox.size()) + " box and " +
                std::to_string(out.kps.size()) + " landmark values for " + std::to_string(anchors) +
                " anchors at stride " + std::to_string(out.stride));
  const float stride = static_cast<float>(out.stride);
  std::vector<FaceDetection> found;
  for (size_t i = 0; i < anchors; ++i) {
    // A NaN score fails the comparison and is no face.
    const float score = std::sqrt(std::clamp(out.cls[i], 0.0f, 1.0f) * std::clamp(out.obj[i], 0.0f, 1.0f));
    if (!(score >= kFaceScoreAtLeast)) continue;
    // Anchors run row by row, so at stride 8 anchor 85 is row 1, column 5.
    const float row = static_cast<float>(i / columns), column = static_cast<float>(i % columns);
    const float* box = &out.bbox[4 * i];
    // The centre is an offset in cells from the anchor's corner, and the size is exp(log size) in
    // cells. A box[2] of 0 at stride 8 gives a width of 8 pixels.
    const float cx = (column + box[0]) * stride, cy = (row + box[1]) * stride;
    const float w = std::exp(box[2]) * stride, h = std::exp(box[3]) * stride;
    FaceDetection d;
    d.x0 = cx - w / 2;
    d.y0 = cy - h / 2;
    d.x1 = cx + w / 2;
    d.y1 = cy + h / 2;
    d.score = score;
    const float* points = &out.kps[10 * i];
    for (size_t k = 0; k < 5; ++k) {
      d.landmarks[2 * k] = (column + points[2 * k]) * stride;
      d.landmarks[2 * k + 1] = (row + points[2 * k + 1]) * stride;
    }
    // e^dw overflows for a wild output; such a box is no face to store.
    const bool finite = std::isfinite(d.x0) && std::isfinite(d.y0) && std::isfinite(d.x1) && std::isfinite(d.y1) &&
                        std::all_of(d.landmarks.begin(), d.landmarks.end(), [](float v) { return std::isfinite(v); });
    if (finite) found.push_back(d);
  }
  return found;
}

std::vector<FaceDetection> merge_detections(std::vector<FaceDetection> detections) {
  // A stable sort keeps tied scores in input order, which detect_faces makes the full-size run
  // first.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const FaceDetection& a, const FaceDetection& b) { return a.score > b.score; });
  std::vector<FaceDetection> kept;
  for (const FaceDetection& d : detections) {
    const bool suppressed =
        std::any_of(kept.begin(), kept.end(), [&](const FaceDetection& k) { return overlap(d, k) > kSuppressAboveOverlap; });
    if (!suppressed) kept.push_back(d);
  }
  // The size filter runs after suppression, so a box under 24 pixels can still suppress a
  // lower-scored neighbour before it is dropped itself.
  std::erase_if(kept, [](const FaceDetection& d) { return std::max(d.x1 - d.x0, d.y1 - d.y0) < kSmallestFace; });
  return kept;
}

Result<std::vector<FaceDetection>> detect_faces(LockedSession& detector, const RgbImage& image) {
  // An empty image returns no faces before any run, which also keeps detect_at from dividing by a
  // zero side.
  if (image.width == 0 || image.height == 0) return std::vector<FaceDetection>{};
  MORVEL_TRY(std::vector<FaceDetection> all, detect_at(detector, image, 1.0));
  MORVEL_TRY(std::vector<FaceDetection> smaller, detect_at(detector, image, 0.5));
  all.insert(all.end(), smaller.begin(), smaller.end());
  return merge_detections(std::move(all));
}

// Checks the model once on a black input. Here every output must hold exactly anchors × values per
// anchor, which is stricter than the at-least test in decode_stride.
Result<void> check_face_detector(LockedSession& detector) {
  std::vector<float> blank(3 * kPlane, 0.0f);
  return run_detector(detector, blank, [](size_t stride_index, size_t prefix, std::span<const float> values) {
    const uint32_t stride = kDetectorStrides[stride_index];
    const size_t expected = anchors_at(stride) * kValuesPerAnchor[prefix];
    if (values.size() == expected) return Result<void>();
    return Result<void>(fail("its output " + output_name(prefix, stride) + " holds " + std::to_string(values.size()) +
                             " values, expected " + std::to_string(expected)));
  });
}

}  // namespace morvel::scan
