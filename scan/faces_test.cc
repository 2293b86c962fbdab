#include "scan/faces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/testing/temp_dir.h"
#include "scan/testing/exif_writer.h"
#include "scan/testing/face_models.h"
#include "scan/thumbs.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using testing::face_models_folder;
using testing::squares_photo;

// Only the corners and score are set; landmarks keep their defaults, which merging does not look
// at.
FaceDetection box(float x0, float y0, float x1, float y1, float score) {
  FaceDetection d;
  d.x0 = x0;
  d.y0 = y0;
  d.x1 = x1;
  d.y1 = y1;
  d.score = score;
  return d;
}

// ---- Merging the two runs ----

TEST(FaceDetections, MergeKeepsTheBestOfOverlappingFacesAndDropsSmallOnes) {
  struct Case {
    std::string name;
    std::vector<FaceDetection> in;
    std::vector<float> kept_scores;
  };
  // The 0.4 case: the boxes share 100 × 40 = 4000 of a 10000 union, so a ratio of exactly 0.4 must
  // not suppress. The size case shows a box is kept when its longer side is at least 24. The empty
  // box has zero area, so it is dropped and overlaps nothing.
  const Case cases[] = {
      {"a face seen in both runs is kept once, the higher score",
       {box(100, 100, 160, 160, 0.9f), box(101, 99, 161, 160, 0.95f)}, {0.95f}},
      {"an overlap of exactly 0.4 keeps both", {box(0, 0, 100, 100, 0.9f), box(0, 0, 100, 40, 0.85f)}, {0.9f, 0.85f}},
      {"23 x 20 is dropped, 24 x 10 kept", {box(0, 0, 23, 20, 0.9f), box(300, 0, 324, 10, 0.85f)}, {0.85f}},
      {"equal scores keep their order", {box(0, 0, 30, 30, 0.9f), box(200, 0, 240, 40, 0.9f)}, {0.9f, 0.9f}},
      {"an empty box suppresses nothing", {box(10, 10, 10, 10, 0.99f), box(0, 0, 30, 30, 0.9f)}, {0.9f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> scores;
    for (const FaceDetection& d : merge_detections(c.in)) scores.push_back(d.score);
    EXPECT_EQ(scores, c.kept_scores);
  }
  // Equal scores: the first stays first.
  auto kept = merge_detections({box(0, 0, 30, 30, 0.9f), box(200, 0, 240, 40, 0.9f)});
  // The second kept box is the one at x 200, so sorting by score is stable.
  EXPECT_EQ(kept[1].x0, 200.0f);
}

// One stride's outputs with `anchors` anchors, every value 0 but those set.
struct Outputs {
  // Anchors form a square grid of side kDetectorSide / stride; at stride 16 that is 40 × 40 = 1600
  // anchors, each with 1 cls, 1 obj, 4 bbox and 10 kps values.
  explicit Outputs(uint32_t stride) : stride(stride) {
    const size_t n = (kDetectorSide / stride) * (kDetectorSide / stride);
    cls.assign(n, 0);
    obj.assign(n, 0);
    bbox.assign(4 * n, 0);
    kps.assign(10 * n, 0);
  }
  // Sets one anchor's scores and box, and all ten landmark values to `landmark` (offsets in stride
  // units).
  void face(size_t i, float c, float o, std::array<float, 4> b, float landmark = 0.5f) {
    cls[i] = c;
    obj[i] = o;
    std::copy(b.begin(), b.end(), bbox.begin() + static_cast<std::ptrdiff_t>(4 * i));
    std::fill_n(kps.begin() + static_cast<std::ptrdiff_t>(10 * i), 10, landmark);
  }
  // The view spans these vectors, so the `Outputs` must outlive it.
  StrideOutputs view() const { return {stride, cls, obj, bbox, kps}; }
  uint32_t stride;
  std::vector<float> cls, obj, bbox, kps;
};

TEST(FaceDetections, AnchorsDecodeIntoBoxesAndLandmarks) {
  Outputs out(16);  // 40 columns
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Anchor 83 is row 2, column 3. The score is √(cls × obj) = √0.64 = 0.8, which is kept. The
  // width is e^(ln 2) × 16 = 32 and the height is e^0 × 16 = 16.
  out.face(2 * 40 + 3, 1.0f, 0.64f, {0.5f, 0.25f, std::log(2.0f), 0.0f});  // √0.64 = 0.8: a face
  // √0.63 ≈ 0.794, below the threshold, so it is dropped.
  out.face(5, 1.0f, 0.63f, {0, 0, 0, 0});                                   // just under 0.8
  out.face(6, 1.0f, 1.0f, {0, 0, 100.0f, 0});                               // e^100 overflows
  out.face(7, 1.0f, 1.0f, {0, 0, 0, 0}, nan);                               // a landmark is NaN
  out.face(8, nan, 1.0f, {0, 0, 0, 0});                                     // the score is NaN
  out.face(9, 2.0f, inf, {0, 0, 0, 0});                                     // clamped to 1: a face
  auto faces = decode_stride(out.view());
  ASSERT_TRUE(faces) << faces.error().text();
  ASSERT_EQ(faces->size(), 2u);
  // In anchor order: the clamped one (anchor 9) first.
  EXPECT_FLOAT_EQ((*faces)[0].score, 1.0f);
  // Anchor 9 is row 0, column 9: its centre x is 9 × 16 = 144 and its width is e^0 × 16 = 16, so
  // x0 = 144 − 8.
  EXPECT_FLOAT_EQ((*faces)[0].x0, 9 * 16 - 8);
  const FaceDetection& d = (*faces)[1];
  // Row 2, column 3: centre ((3 + 0.5) × 16, (2 + 0.25) × 16) = (56, 36), 32 × 16.
  EXPECT_FLOAT_EQ(d.x0, 40);
  EXPECT_FLOAT_EQ(d.y0, 28);
  EXPECT_FLOAT_EQ(d.x1, 72);
  EXPECT_FLOAT_EQ(d.y1, 44);
  EXPECT_FLOAT_EQ(d.score, 0.8f);
  // A landmark offset of 0.5 at column 3, row 2 gives (3.5 × 16, 2.5 × 16) = (56, 40).
  EXPECT_FLOAT_EQ(d.landmarks[0], 3.5f * 16);
  EXPECT_FLOAT_EQ(d.landmarks[1], 2.5f * 16);

  // One kps value short of 10 per anchor must fail the whole stride, naming it, rather than
  // reading past the end.
  out.kps.resize(out.kps.size() - 1);
  auto short_landmarks = decode_stride(out.view());
  ASSERT_FALSE(short_landmarks);
  EXPECT_THAT(short_landmarks.error().text(), ::testing::HasSubstr("anchors at stride 16"));
}

// Truncates toward zero, clamps to the int64 range, and maps NaN to 0.
TEST(FaceDetections, IntegersSaturate) {
  EXPECT_EQ(saturating_integer(12.9f), 12);
  EXPECT_EQ(saturating_integer(-12.9f), -12);
  EXPECT_EQ(saturating_integer(1e30f), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturating_integer(-1e30f), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturating_integer(std::numeric_limits<float>::quiet_NaN()), 0);
}

// ---- Alignment ----

std::array<float, 10> landmarks_of(const std::array<Point, 5>& points) {
  // Flattens the five points into x, y pairs, the layout `align_to_template` reads.
  std::array<float, 10> out;
  for (size_t k = 0; k < 5; ++k) {
    out[2 * k] = static_cast<float>(points[k].x);
    out[2 * k + 1] = static_cast<float>(points[k].y);
  }
  return out;
}

TEST(FaceAlignment, TheTemplatesOwnLandmarksGiveTheIdentity) {
  // The template's own landmarks need no scale, turn or shift.
  const Alignment a = align_to_template(landmarks_of(FACE_TEMPLATE));
  EXPECT_NEAR(a.c, 1.0, 1e-5);
  EXPECT_NEAR(a.s, 0.0, 1e-5);
  EXPECT_NEAR(a.bx, 0.0, 1e-3);
  EXPECT_NEAR(a.by, 0.0, 1e-3);
  // The same face twice as large, turned a quarter: half the scale, turned back.
  std::array<Point, 5> turned;
  // Each template offset is doubled and turned a quarter about (500, 300). Undoing that needs
  // scale 0.5 = hypot(c, s) and a quarter turn back, which makes c 0.
  for (size_t k = 0; k < 5; ++k) turned[k] = {500 - 2 * kTemplateRelative[k].y, 300 + 2 * kTemplateRelative[k].x};
  const Alignment b = align_to_template(landmarks_of(turned));
  EXPECT_NEAR(std::hypot(b.c, b.s), 0.5, 1e-5);
  EXPECT_NEAR(b.c, 0.0, 1e-5);
}

TEST(FaceAlignment, LandmarksInOnePointArePureShift) {
  // Five coincident landmarks give no scale or turn, so the alignment falls back to c = 1, s = 0
  // and only shifts.
  const Alignment a = align_to_template({30, 40, 30, 40, 30, 40, 30, 40, 30, 40});
  EXPECT_EQ(a.c, 1.0);
  EXPECT_EQ(a.s, 0.0);
  EXPECT_NEAR(a.bx, 80.0327 - 30, 1e-9);
  EXPECT_NEAR(a.by, 99.8760 - 40, 1e-9);
}

TEST(FaceAlignment, TheCropSamplesTheSourceUnderTheMap) {
  RgbImage image;
  image.width = 200;
  image.height = 180;
  // The red channel holds x and the green channel holds y, so each crop pixel shows which source
  // pixel it sampled.
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      image.rgb.insert(image.rgb.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7});
  // The identity takes pixel centres to pixel centres: an exact copy.
  RgbImage crop = aligned_crop(image, {1, 0, 0, 0});
  // The crop is kCropSide square, three bytes per pixel.
  ASSERT_EQ(crop.rgb.size(), 3u * kCropSide * kCropSide);
  EXPECT_EQ(crop.rgb[(10 * kCropSide + 20) * 3], 20);
  EXPECT_EQ(crop.rgb[(10 * kCropSide + 20) * 3 + 1], 10);
  // Shifted half a pixel: the mean of two neighbours, rounded half away.
  crop = aligned_crop(image, {1, 0, -0.5, 0});
  // With bx = −0.5, crop x 20 samples source x 20.5, between pixels 20 and 21.
  EXPECT_EQ(crop.rgb[(10 * kCropSide + 20) * 3], 21);  // (20 + 21) / 2 = 20.5
  // Past the image's edge the edge pixels repeat.
  crop = aligned_crop(image, {1, 0, 100, 100});
  // Crop (0, 0) maps to source (−100, −100); clamping to the edge reads pixel (0, 0), so red and
  // green are 0.
  EXPECT_EQ(crop.rgb[0], 0);
  EXPECT_EQ(crop.rgb[1], 0);
  // A map that squeezes everything into a point leaves the crop black.
  crop = aligned_crop(image, {0, 0, 50, 50});
  EXPECT_TRUE(std::all_of(crop.rgb.begin(), crop.rgb.end(), [](uint8_t v) { return v == 0; }));
}

// ---- The image looked at ----

class FaceSource : public ::testing::Test {
 protected:
  void SetUp() override {
    photo.id = 1;
    photo.path = (dir.path() / "photo.png").string();
    // A 32-byte hash lets `thumbnail_path` name the cached files; the photo itself is a plain 400
    // × 300 image.
    photo.hash = std::vector<uint8_t>(32, 0xab);
    squares_photo(photo.path, "400x300", {});
  }
  fs::path thumbnail(uint32_t width) {
    const fs::path path = thumbnail_path(dir.path() / "cache", *photo.hash, width);
    // The cache folders are created here so that writing a thumbnail succeeds.
    fs::create_directories(path.parent_path());
    return path;
  }
  morvel::testing::TempDir dir;
  PendingPhoto photo;
};

TEST_F(FaceSource, TheLargerThumbnailElseTheSmallerElseThePhoto) {
  struct Case {
    std::string name;
    bool with_720, garbled_720, with_360;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"the 720 thumbnail", true, false, true, 300, 200},
      {"the 360 one when there is no 720", false, false, true, 150, 100},
      {"the photo when the 720 does not decode, not the 360", true, true, true, 400, 300},
      {"the photo without thumbnails", false, false, false, 400, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cache so thumbnails from the previous case do not change this one.
    fs::remove_all(dir.path() / "cache");
    // A garbled file stands for a sealed one: no image file.
    if (c.with_720 && c.garbled_720) testing::write_bytes(thumbnail(720), {'M', 'R', 'E', '1', 1, 2, 3});
    else if (c.with_720) squares_photo(thumbnail(720), "300x200", {});
    if (c.with_360) squares_photo(thumbnail(360), "150x100", {});
    auto image = face_source_image(dir.path() / "cache", photo);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->image.width, c.width);
    EXPECT_EQ(image->image.height, c.height);
  }
  // A photo without a hash is read itself.
  photo.hash.reset();
  EXPECT_EQ(face_source_image(dir.path() / "cache", photo)->image.width, 400u);
}

TEST_F(FaceSource, ThePhotoIsTurnedUprightAndAFailureSaysWhichPhoto) {
  photo.hash.reset();
  photo.path = (dir.path() / "turned.jpg").string();
  testing::magick({"-size", "400x300", "xc:gray", photo.path});
  // EXIF orientation 6 is a quarter turn, so the upright image is 300 × 400.
  testing::write_bytes(photo.path, testing::jpeg_with_exif(testing::read_bytes(photo.path),
                                                           testing::tiff_block({testing::short_field(kOrientation, 6)})));
  auto image = face_source_image(dir.path(), photo);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->image.width, 300u);
  EXPECT_EQ(image->image.height, 400u);

  photo.path = (dir.path() / "gone.jpg").string();
  auto missing = face_source_image(dir.path(), photo);
  ASSERT_FALSE(missing);
  // This "reading … for faces: " prefix is what the pass records in `scan_error`.
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("reading " + photo.path + " for faces: "));
}

// ---- With the stand-in models ----

class FaceModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::need_runtime(); }
  morvel::testing::TempDir dir;
};

TEST_F(FaceModelsTest, LoadingSaysWhatIsWrongInOrder) {
  struct Case {
    std::string detector, recogniser;
    std::string error_start;  // after the models folder's path where it names one
  };
  const fs::path folder = dir.path();
  // A missing detector is reported before a missing recogniser. Shape errors name the role and the
  // full path from `open_face_session`; at stride 8 the detector should give 6400 anchors × 10 =
  // 64000 kps values.
  const Case cases[] = {
      {"", "recogniser", "yunet-2023mar.onnx is not downloaded"},
      {"detector", "", "facenet-vggface2.onnx is not downloaded"},
      {"", "", "yunet-2023mar.onnx is not downloaded"},
      {"detector-kps8", "recogniser",
       "loading face detector {models}/yunet-2023mar.onnx: its output kps_8 holds 51200 values, expected 64000"},
      {"detector", "recogniser128",
       "loading face recogniser {models}/facenet-vggface2.onnx: face model returned 128 dimensions, expected 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detector + "+" + c.recogniser);
    const fs::path models = face_models_folder(folder, c.detector, c.recogniser);
    auto loaded = load_face_models(models);
    ASSERT_FALSE(loaded);
    std::string expected = c.error_start;
    // "{models}" is 8 characters long and is replaced by the folder built for this case.
    if (auto at = expected.find("{models}"); at != std::string::npos) expected.replace(at, 8, models.string());
    EXPECT_EQ(loaded.error().text(), expected);
  }
  // A file that is no model at all.
  const fs::path broken = dir.path() / "broken";
  fs::create_directories(broken);
  // A two-byte file cannot be parsed as a model, so the runtime's error gets the face-detector
  // prefix.
  testing::write_bytes(broken / std::string(kFaceDetectorModel), {'n', 'o'});
  auto loaded = load_face_models(broken);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().text(),
              ::testing::StartsWith("loading face detector " + (broken / std::string(kFaceDetectorModel)).string() + ": "));
}

TEST_F(FaceModelsTest, FacesAreFoundWhereTheyAreAndStoredAsCodes) {
  auto models = load_face_models(face_models_folder(dir.path(), "detector", "recogniser"));
  ASSERT_TRUE(models) << models.error().text();
  struct Case {
    std::string name, size;
    std::vector<std::array<int, 3>> squares;
    std::vector<std::array<int64_t, 4>> boxes;  // x, y, width, height, best first
  };
  const Case cases[] = {
      {"one face, seen in both runs", "640x480", {{64, 96, 32}}, {{64, 96, 32, 32}}},
      {"a face in a photo twice the detector's size", "1280x960", {{128, 256, 64}}, {{128, 256, 64, 64}}},
      {"two faces", "640x640", {{64, 64, 32}, {320, 448, 64}}, {{64, 64, 32, 32}, {320, 448, 64, 64}}},
      {"too small: 16 pixels", "640x480", {{64, 96, 16}}, {}},
      {"no faces", "640x480", {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPhoto photo;
    photo.path = (dir.path() / ("photo" + std::to_string(++n) + ".png")).string();
    squares_photo(photo.path, c.size, c.squares);
    auto faces = find_photo_faces(*models, dir.path() / "cache", photo);
    ASSERT_TRUE(faces) << faces.error().text();
    std::vector<std::array<int64_t, 4>> boxes;
    for (const PhotoFace& f : *faces) {
      boxes.push_back({f.x, f.y, f.width, f.height});
      // The source size recorded is the size of the image looked at, here the photo itself since
      // it has no hash.
      EXPECT_EQ(std::to_string(f.source_width) + "x" + std::to_string(f.source_height), c.size);
      EXPECT_GE(f.score, kFaceScoreAtLeast);
      // 512 codes, the largest 127 in magnitude, standing for a vector of
      // length 1.
      ASSERT_EQ(f.codes.size(), kFaceEmbeddingSize);
      int largest = 0;
      double length = 0;
      for (int8_t code : f.codes) {
        largest = std::max(largest, std::abs(int{code}));
        // Summing (code × scale)² rebuilds the stored vector's length; about 1 means the embedding
        // was unit length before quantising.
        length += (code * double{f.scale}) * (code * double{f.scale});
      }
      EXPECT_EQ(largest, 127);
      EXPECT_NEAR(std::sqrt(length), 1.0, 0.01);
    }
    EXPECT_EQ(boxes, c.boxes);
  }
}

TEST_F(FaceModelsTest, ABoxPastTheLeftEdgeStartsAtZeroWithItsWholeWidth) {
  auto models = load_face_models(face_models_folder(dir.path(), "detector", "recogniser"));
  ASSERT_TRUE(models) << models.error().text();
  RgbImage image;
  image.width = 100;
  image.height = 100;
  image.rgb.assign(3 * 100 * 100, 90);
  // A uniform grey 100 × 100 image, with a box reaching past the left and top edges.
  FaceDetection d = box(-10.5f, -3.0f, 50.0f, 80.25f, 0.9f);
  auto face = embed_face(*models->recogniser, image, d);
  ASSERT_TRUE(face) << face.error().text();
  EXPECT_EQ(face->x, 0);
  EXPECT_EQ(face->y, 0);
  EXPECT_EQ(face->width, 60);   // 50 − (−10.5), truncated
  EXPECT_EQ(face->height, 83);  // 80.25 − (−3)
  EXPECT_EQ(face->source_width, 100);
}

// With the real detector and recogniser, when MORVEL_TEST_MODELS names a
// folder that holds them: they load, and a photo runs through both.
TEST_F(FaceModelsTest, TheRealModelsLoadAndRun) {
  // Skipped unless the variable names a folder holding both model files.
  const char* folder = std::getenv("MORVEL_TEST_MODELS");
  if (!folder || !fs::is_regular_file(fs::path(folder) / std::string(kFaceDetectorModel)) ||
      !fs::is_regular_file(fs::path(folder) / std::string(kFaceRecogniserModel)))
    GTEST_SKIP() << "MORVEL_TEST_MODELS names no folder with the real face models";
  auto models = load_face_models(folder);
  ASSERT_TRUE(models) << models.error().text();
  PendingPhoto photo;
  photo.path = (dir.path() / "wizard.jpg").string();
  // ImageMagick's built-in sample image. The loop checks only the faces it finds, so finding none
  // also passes.
  testing::magick({"wizard:", photo.path});
  auto faces = find_photo_faces(*models, dir.path(), photo);
  ASSERT_TRUE(faces) << faces.error().text();
  for (const PhotoFace& f : *faces) {
    EXPECT_EQ(f.codes.size(), kFaceEmbeddingSize);
    EXPECT_GE(f.score, kFaceScoreAtLeast);
    EXPECT_GE(std::max(f.width, f.height), 24);
  }
}

}  // namespace
}  // namespace morvel::scan
