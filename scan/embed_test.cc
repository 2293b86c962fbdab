/*
 * Tests the pure helpers quantise, normalise, signature_bits and tower_input against tables of
 * exact results, then tests the image tower against model files of chosen kinds built in a
 * temporary folder. The Tower fixture loads the inference runtime once per suite, and model_of
 * lays out a models folder for one kind. The tower tests check four things: bad models are refused
 * with exactly one ERROR line; a missing model or runtime gives no tower and no line; photos are
 * stretched rather than cropped; a non-finite output fails only that photo. A last test checks
 * that the session's threads run lowered and end with the tower.
 */
#include "scan/embed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "platform/priority.h"
#include "platform/testing/thread_stat.h"
#include "scan/models.h"
#include "scan/testing/runtime_fixture.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using testing::LogRecorder;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a one-colour photo by appending its three bytes width × height times.
RgbImage image(uint32_t width, uint32_t height, std::array<uint8_t, 3> colour) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.rgb.reserve(size_t{3} * width * height);
  for (size_t i = 0; i < size_t{width} * height; ++i) out.rgb.insert(out.rgb.end(), colour.begin(), colour.end());
  return out;
}

// Paints the left `share` of every row.
void paint_left(RgbImage& photo, double share, std::array<uint8_t, 3> colour) {
  // The column count is truncated: a share of 0.25 paints 1000 of 4000 columns and 100 of 400.
  const uint32_t columns = static_cast<uint32_t>(photo.width * share);
  for (uint32_t y = 0; y < photo.height; ++y)
    for (uint32_t x = 0; x < columns; ++x)
      std::copy(colour.begin(), colour.end(), photo.rgb.begin() + (size_t{y} * photo.width + x) * 3);
}

TEST(Quantise, CodesAndScale) {
  struct Case {
    std::vector<float> values;
    float scale;
    std::vector<int8_t> codes;
  };
  const Case cases[] = {
      {{0.5f, -1.0f, 0.25f}, 1.0f / 127, {64, -127, 32}},  // 63.5 and 31.75 round away from zero
      {{0.0f, 0.0f}, 0.0f, {0, 0}},
      {{1e-8f, -1e-8f}, 0.0f, {0, 0}},                      // at most 2^-23: nothing to scale
      {{kNaN, 2.0f, -1.0f}, 2.0f / 127, {0, 127, -64}},     // NaN ignored and coded 0; -63.5 to -64
      {{}, 0.0f, {}},
  };
  for (const Case& c : cases) {
    const Quantised q = quantise(c.values);
    EXPECT_FLOAT_EQ(q.scale, c.scale);
    EXPECT_EQ(q.codes, c.codes);
  }
}

// 3 and −4 have length 5, so they become 0.6 and −0.8; the middle case has length 2.
TEST(Normalise, ScalesAllButNearZeroVectorsToLengthOne) {
  struct Case {
    std::vector<float> values, expected;
  };
  const Case cases[] = {
      {{3.0f, -4.0f}, {0.6f, -0.8f}},
      {{0.0f, 2.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
      {{0.0f, 0.0f}, {0.0f, 0.0f}},
      {{1e-8f, -1e-8f}, {1e-8f, -1e-8f}},  // length at most 2^-23: kept as it is
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> values = c.values;
    normalise(values);
    ASSERT_EQ(values.size(), c.expected.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], c.expected[i]) << i;
  }
}

// In the second case NaN and −0.0 are not above 0, so bits 0 and 1 stay clear, values 2 to 7 fill
// the rest of byte 0 and value 8 sets bit 0 of byte 1. 768 values need 96 bytes.
TEST(SignatureBits, OneBitPerValueFromTheLowestBit) {
  struct Case {
    std::vector<float> values;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {{0.1f, -0.2f, 0.0f, 3.0f}, {0b00001001}},
      {{kNaN, -0.0f, 1, 1, 1, 1, 1, 1, 1}, {0b11111100, 0b00000001}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(signature_bits(c.values), c.bytes);
  EXPECT_EQ(signature_bits(std::vector<float>(768, 1.0f)).size(), 96u);
}

// Colour 0, 255, 51 maps to −1, 1 and (51/255 − 0.5) × 2 = −0.6, one constant per plane, with
// red's plane first.
TEST(TowerInput, PlaneByPlaneFromMinusOneToOne) {
  const std::vector<float> values = tower_input(image(256, 256, {0, 255, 51}));
  ASSERT_EQ(values.size(), 3u * 256 * 256);
  const size_t plane = 256 * 256;
  for (size_t c = 0; c < 3; ++c) {
    const float first = values[c * plane];
    EXPECT_TRUE(std::all_of(values.begin() + c * plane, values.begin() + (c + 1) * plane,
                            [&](float v) { return v == first; }))
        << "one value per plane for a single colour";
  }
  EXPECT_EQ(values[0], -1.0f);
  EXPECT_EQ(values[plane], 1.0f);
  EXPECT_FLOAT_EQ(values[2 * plane], -0.6f);
}

// A models folder whose image model is a stand-in of the given kind.
class Tower : public ::testing::Test {
 protected:
  // Runs once for the suite; a runtime that does not load fails every test in it.
  static void SetUpTestSuite() {
    testing::models_with_runtime();
    ASSERT_TRUE(init_inference_runtime()) << "the runtime did not load";
  }

  // When the folder cannot be built, the test is marked failed and a path that does not exist
  // comes back, so the load that follows finds no model.
  fs::path model_of(const std::string& kind) {
    Result<fs::path> models = testing::stand_in_models(folder_.path(), kind);
    EXPECT_TRUE(models) << models.error().text();
    return models.value_or(folder_.path() / "none");
  }

  morvel::testing::TempDir folder_;
};

TEST_F(Tower, WrongModelsAreRefusedAtLoad) {
  struct Case {
    std::string kind;
    std::string error;  // what the ERROR's error holds
  };
  // Each kind fails at a different step: the trial run's output size, the input check, and opening
  // the session.
  const std::vector<Case> cases = {
      {"tower512", "model returned 512 dimensions, expected 768"},
      {"wrong-input", "no float input \"pixel_values\""},
      {"not-a-model", "loading model "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::path models;
    if (c.kind == "not-a-model") {
      models = folder_.path() / c.kind;
      fs::create_directories(models);
      // A file with the model's name that holds text: it exists as a regular file but cannot open
      // as a model.
      std::ofstream(models / std::string(kImageModel)) << "not a model";
    } else {
      models = model_of(c.kind);
    }
    LogRecorder log;
    EXPECT_FALSE(load_image_tower(models));
    const auto lines = log.lines();
    // Exactly one line per refused model, whatever step refused it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].target, "morvel_agent::indexer");
    EXPECT_EQ(lines[0].message, "the embedding model would not load");
    EXPECT_NE(lines[0].fields.find(c.error), std::string::npos) << lines[0].fields;
  }
}

TEST_F(Tower, NoModelFileIsNoTowerAndNoLine) {
  // A directory named as the model is not a regular file, and the "empty" folder has nothing at
  // all; neither case may log.
  fs::create_directories(folder_.path() / "folder" / std::string(kImageModel));
  LogRecorder log;
  EXPECT_FALSE(load_image_tower(folder_.path() / "empty"));
  EXPECT_FALSE(load_image_tower(folder_.path() / "folder"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(TowerWithoutRuntime, IsNoTowerAndNoLine) {
  // The lambda returns an empty string to pass and any other text as the failure. The only line it
  // allows is the runtime's own message about not opening.
  MORVEL_EXPECT_IN_OWN_PROCESS([]() -> std::string {
    morvel::testing::TempDir folder;
    // Points the runtime at a folder that holds none, so init_inference_runtime fails inside
    // load_image_tower.
    set_runtime_folder(folder.path() / "runtime");  // holds no runtime
    Result<fs::path> models = testing::stand_in_models(folder.path(), "tower");
    if (!models) return models.error().text();
    LogRecorder log;
    if (load_image_tower(*models)) return "a tower without a runtime";
    for (const auto& line : log.lines())
      if (line.message != "the inference runtime would not open") return "logged " + line.message;
    return "";
  });
}

TEST_F(Tower, EmbedsStretchedPhotosAsUnitVectors) {
  std::optional<ImageTower> tower = load_image_tower(model_of("tower"));
  ASSERT_TRUE(tower);
  // A wide photo is squeezed whole into the square: a red quarter on its
  // left survives, as it does in a narrow photo of the same layout, and
  // the result differs from the blue middle a crop would keep.
  RgbImage wide = image(4000, 1000, {0, 0, 255});
  paint_left(wide, 0.25, {255, 0, 0});
  RgbImage narrow = image(400, 100, {0, 0, 255});
  paint_left(narrow, 0.25, {255, 0, 0});
  // Wide and narrow shrink to the same square, so their embeddings should agree within 1e-3 per
  // value, while the all-blue photo should differ by more than 1e-2 in some value.
  Result<Embedding> a = embed_image(*tower, wide), b = embed_image(*tower, narrow),
                    blue = embed_image(*tower, image(1000, 1000, {0, 0, 255}));
  ASSERT_TRUE(a && b && blue) << (a ? b ? blue.error().text() : b.error().text() : a.error().text());
  ASSERT_EQ(a->size(), kEmbeddingSize);
  // length is the squared norm, expected near 1; to_narrow and to_blue are the largest per-value
  // differences.
  double length = 0, to_narrow = 0, to_blue = 0;
  for (size_t i = 0; i < kEmbeddingSize; ++i) {
    length += double((*a)[i]) * (*a)[i];
    to_narrow = std::max(to_narrow, std::fabs(double((*a)[i]) - (*b)[i]));
    to_blue = std::max(to_blue, std::fabs(double((*a)[i]) - (*blue)[i]));
  }
  EXPECT_NEAR(length, 1.0, 1e-5);
  EXPECT_LT(to_narrow, 1e-3);
  EXPECT_GT(to_blue, 1e-2);
}

TEST_F(Tower, ANonFiniteOutputFailsThatPhotoOnly) {
  // This kind is expected to pass the grey trial run at load and to give a non-finite value only
  // for red.
  std::optional<ImageTower> tower = load_image_tower(model_of("nan-on-red"));
  ASSERT_TRUE(tower) << "a blank page embeds";
  Result<Embedding> red = embed_image(*tower, image(300, 200, {255, 0, 0}));
  ASSERT_FALSE(red);
  EXPECT_EQ(red.error().text(), "model returned a value that is not a number");
  // The same tower still embeds another colour after the failure.
  EXPECT_TRUE(embed_image(*tower, image(300, 200, {30, 160, 90})));
}

TEST_F(Tower, ItsSessionRunsLoweredInferenceThreadsWhileItLives) {
  {
    std::optional<ImageTower> tower = load_image_tower(model_of("tower"));
    ASSERT_TRUE(tower);
    // One intra-op thread per processor with the caller's thread counted among them, so processors
    // − 1 extra threads are expected.
    const size_t workers = static_cast<size_t>(processors_online() - 1);
    const auto threads = testing::settled_inference_threads(workers);
    EXPECT_EQ(threads.size(), workers)
        << "one intra-op thread per processor, the caller's among them";
    for (const auto& t : threads) EXPECT_EQ(t.nice, platform::kBackgroundNice);
  }
  // Leaving the block destroys the tower, and its threads must be gone with it.
  EXPECT_TRUE(testing::inference_threads().empty()) << "joined when the tower is dropped";
}

}  // namespace
}  // namespace morvel::scan
