// Faces in one photo: found by the face detector (boxes, five landmarks and
// a score each), aligned onto a 160 × 160 template and described by the
// face embedder's 512 numbers, stored as int8 codes with one scale, so that
// the faces of one person can be grouped (scan/faces_group.h) and a named
// group searched.
//
//   MORVEL_TRY(FaceModels models, load_face_models(models_folder));   // once per cycle
//   MORVEL_TRY(std::vector<PhotoFace> faces, find_photo_faces(models, cache, photo));   // on any worker
//
// Each session serves one worker at a time under its own lock, held from
// building the input until the output has been read; reading the image,
// resizing, merging, aligning and quantising run in parallel. A fault ends
// the process, so a lock is never left poisoned.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "scan/decode.h"
#include "scan/heic.h"
#include "scan/runner.h"
#include "scan/runtime.h"

namespace morvel::scan {

inline constexpr std::string_view kFaceDetectorModel = "yunet-2023mar.onnx";
inline constexpr std::string_view kFaceRecogniserModel = "facenet-vggface2.onnx";

inline constexpr uint32_t kDetectorSide = 640;    // the detector sees 640 × 640
inline constexpr uint32_t kCropSide = 160;        // the recogniser sees 160 × 160
inline constexpr size_t kFaceEmbeddingSize = 512;
inline constexpr std::array<uint32_t, 3> kDetectorStrides = {8, 16, 32};
inline constexpr float kFaceScoreAtLeast = 0.8f;
inline constexpr float kSuppressAboveOverlap = 0.4f;  // intersection over union
inline constexpr float kSmallestFace = 24.0f;         // pixels, the larger side

struct Point {
  double x = 0, y = 0;
};

// Where the five landmarks go in the crop, in the detector's order; and the
// same points relative to their mean (80.0327, 99.8760), which the alignment
// uses.
inline constexpr std::array<Point, 5> FACE_TEMPLATE = {
    {{57.8683, 74.6204}, {101.9147, 74.3767}, {80.0315, 99.6708}, {61.9366, 125.4569}, {98.4124, 125.2551}}};
inline constexpr Point kTemplateMean = {80.0327, 99.8760};
inline constexpr std::array<Point, 5> kTemplateRelative = {{{-22.164448, -25.255600},
                                                            {21.882050, -25.499229},
                                                            {-0.001198, -0.205223},
                                                            {-18.096073, 25.580902},
                                                            {18.379669, 25.379150}}};

// The face detector and recogniser of one indexing cycle, shared read-only
// by the workers.
struct FaceModels {
  std::unique_ptr<LockedSession> detector;
  std::unique_ptr<LockedSession> recogniser;
};

// One face as the detector reports it, in pixels of the source image.
struct FaceDetection {
  std::array<float, 10> landmarks{};  // x, y of each of the five
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float score = 0;
};

// One face as it is stored.
struct PhotoFace {
  std::vector<int8_t> codes;  // 512
  int64_t x = 0, y = 0;       // the box's left and top, at least 0
  int64_t width = 0, height = 0;  // from the unclamped left and top
  int64_t source_width = 0, source_height = 0;
  float score = 0;
  float scale = 0;
};

// Loads the detector and then the recogniser from the models folder, with
// the shared session set-up. Errors, in the order they are checked: "{file}
// is not downloaded", "creating an ONNX session builder: …", "lowering
// inference threads: …", "loading face detector {path}: …", then the same for
// the recogniser ("loading face recogniser {path}: …"). A model whose
// outputs are not what the pass reads (the twelve detector outputs with 1,
// 1, 4 and 10 values per anchor, "embedding" with 512 values) fails to load
// with the reason, so no photo is ever marked done by a model that cannot
// find or describe faces. Needs the runtime loaded (platform/onnx_runtime.h).
Result<FaceModels> load_face_models(const std::filesystem::path& models);

// The photo's faces, highest score first (possibly none). The faces are
// looked for in the 720-pixel thumbnail when it is a regular file, else in
// the 360 one, else (and when the one chosen does not decode) in the photo
// itself, turned upright. Errors: "reading {path} for faces: …", the
// detector's ("building the face detector input: …", the runtime's,
// "reading {output} at stride {s}: …") and the recogniser's ("building the
// face recogniser input: …", the runtime's, "reading the face embedding:
// …", "face model returned {n} dimensions, expected 512"). Safe on many
// workers at once.
Result<std::vector<PhotoFace>> find_photo_faces(const FaceModels& models, const std::filesystem::path& cache,
                                                const PendingPhoto& photo);

// ---- The steps, for the pass and for tests ----

// The image the faces are looked for in (see find_photo_faces), with its
// bytes held in the decode budget.
Result<DecodedPhoto> face_source_image(const std::filesystem::path& cache, const PendingPhoto& photo);

// Runs the detector at the longest side 640 and then 320 and merges both
// runs' detections: highest score first, suppression above an overlap of
// 0.4, faces under 24 pixels dropped.
Result<std::vector<FaceDetection>> detect_faces(LockedSession& detector, const RgbImage& image);

// The detector's outputs for one stride, as read from the session.
struct StrideOutputs {
  uint32_t stride = 8;
  std::span<const float> cls, obj, bbox, kps;
};
// The anchors of one stride that are faces (score at least 0.8), in
// detector-input pixels; anchors whose box, landmarks or score are not
// finite are dropped. Fails when the box or landmark output holds fewer
// than 4 or 10 values per anchor.
Result<std::vector<FaceDetection>> decode_stride(const StrideOutputs& outputs);

// Pools detections, sorts them by score (highest first, ties in their
// order), suppresses each that overlaps a kept one by more than 0.4, and
// drops those whose larger side is under 24 pixels.
std::vector<FaceDetection> merge_detections(std::vector<FaceDetection> detections);

// The least-squares rotation, uniform scale and shift that puts the
// landmarks onto the template: crop = R · source + b, R = [[c, −s], [s, c]].
struct Alignment {
  double c = 1, s = 0;
  double bx = 0, by = 0;
};
Alignment align_to_template(const std::array<float, 10>& landmarks);

// The 160 × 160 crop under the alignment, sampled bilinearly with the edge
// pixels repeated outside the image.
RgbImage aligned_crop(const RgbImage& image, const Alignment& alignment);

// The stored face of a detection: its box and score, and the recogniser's
// embedding of its crop, normalised and quantised.
Result<PhotoFace> embed_face(LockedSession& recogniser, const RgbImage& image, const FaceDetection& detection);

// A float as a 64-bit integer, truncated towards zero and held to the
// range (NaN gives 0).
int64_t saturating_integer(float value);

}  // namespace morvel::scan
