/*
 * Tests how an OCR engine is loaded from a models folder and how it reads photos.
 * character_classes is checked on its own. The OcrStandIns fixture writes small models once per
 * suite and builds per-test folders of detector, recogniser and an eight-letter dictionary; these
 * test the load errors, the thread set-up, the limit on regions and the failure paths. RealOcr
 * loads the real models once to check the key list and to read a rotated photo from start to end.
 */
#include "scan/ocr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/priority.h"
#include "platform/testing/thread_stat.h"
#include "scan/testing/exif_writer.h"
#include "scan/testing/images.h"
#include "scan/testing/ocr_models.h"
#include "scan/testing/runtime_fixture.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The classes are the blank, then one per dictionary line with its trailing CRs removed, then a
// space. A final line break adds no class, but an empty line in the middle does.
TEST(CharacterClasses, LinesBetweenTheBlankAndTheSpace) {
  using Classes = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string_view dictionary;
    Classes expected;
  };
  const Case cases[] = {
      {"LF", "a\nb\nc", {"", "a", "b", "c", " "}},
      {"a final LF adds nothing", "a\nb\nc\n", {"", "a", "b", "c", " "}},
      {"CRLF", "a\r\nb\r\nc\r\n", {"", "a", "b", "c", " "}},
      {"every trailing CR goes", "a\r\r\nb", {"", "a", "b", " "}},
      {"a blank line stays a class", "a\n\nb", {"", "a", "", "b", " "}},
      {"a CRLF blank line too", "a\r\n\r\nb\r\n", {"", "a", "", "b", " "}},
      {"a line of a space keeps it", " \nx ", {"", " ", "x ", " "}},
      {"an empty file", "", {"", " "}},
  };
  for (const Case& c : cases) EXPECT_EQ(character_classes(c.dictionary), c.expected) << c.what;
}

// Stand-in models, written once for the whole suite.
class OcrStandIns : public ::testing::Test {
 protected:
  // Writes the models once into a folder that every test of the suite shares; TearDownTestSuite
  // frees it.
  static void SetUpTestSuite() {
    load_test_runtime();
    folder_ = new morvel::testing::TempDir;
    const fs::path f = folder_->path();
    write_stand_in(f / "detector.onnx", "detector");
    // Reads "ab" at a confidence of 0.85 from any line.
    write_stand_in(f / "ab.onnx", "recogniser", {"10", "1:0.9,0:0.9,2:0.8"});
    // open12 has twelve classes, so it does not match the ten-class dictionary. It still loads,
    // and the mismatch only shows when a line is read (see
    // ARecogniserThatCannotBeReadFailsThePhoto).
    write_stand_in(f / "open12.onnx", "open", {"12", "1:0.9"});
    write_stand_in(f / "flat.onnx", "flat");
    write_stand_in(f / "failing.onnx", "failing");
  }
  static void TearDownTestSuite() { delete folder_; }

  static fs::path stand_in(const std::string& name) { return folder_->path() / name; }

  // A models folder of the stand-in detector, the named recogniser and a
  // dictionary of eight letters (ten classes).
  fs::path models_with(const std::string& recogniser) {
    // Each recogniser gets its own folder under the per-test dir, so one test can build several
    // folders.
    const fs::path models = dir.path() / ("models-" + recogniser);
    fs::create_directories(models);
    fs::copy_file(stand_in("detector.onnx"), models / kTextDetectorFile);
    fs::copy_file(stand_in(recogniser), models / kTextRecogniserFile);
    // Eight letter lines plus the blank and the space make the ten classes that the ab model
    // expects.
    write_text(models / kCharacterDictionaryFile, letters_dictionary(8));
    return models;
  }

  // The failure is recorded with EXPECT and nullopt is returned, so the caller's ASSERT stops the
  // test.
  std::optional<OcrEngine> engine_with(const std::string& recogniser) {
    auto engine = load_ocr_engine(models_with(recogniser));
    EXPECT_TRUE(engine) << engine.error().text();
    if (!engine) return std::nullopt;
    return std::move(*engine);
  }

  // A white PNG with black rectangles ("x0,y0 x1,y1" each).
  PendingPhoto drawing(const std::string& name, const std::string& size, const std::vector<std::string>& boxes) {
    const fs::path path = dir.path() / name;
    // convert draws the rectangles on white. TrueColor forces an RGB file even when the picture
    // holds only black and white.
    std::vector<std::string> args = {"/usr/bin/convert", "-size", size, "xc:white", "-fill", "black"};
    for (const std::string& box : boxes) args.insert(args.end(), {"-draw", "rectangle " + box});
    args.insert(args.end(), {"-type", "TrueColor", path.string()});
    auto ran = morvel::testing::run_tool(args);
    EXPECT_TRUE(ran) << ran.error().text();
    // Only the first field (1) and the path are set; the other fields stay zero or empty.
    return {1, path.string(), 0, 0, {}, {}};
  }

  morvel::testing::TempDir dir;

 private:
  static morvel::testing::TempDir* folder_;
};
morvel::testing::TempDir* OcrStandIns::folder_ = nullptr;

// Errors are checked one at a time, in the order the loader meets them: whether the detector,
// recogniser and dictionary are present, then the dictionary's contents, then each model's loading
// and outputs.
TEST_F(OcrStandIns, LoadingChecksEachFileInOrderThenEachPart) {
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  auto expect_failure = [&](const std::string& what, const std::string& expected) {
    auto engine = load_ocr_engine(models);
    ASSERT_FALSE(engine) << what;
    EXPECT_EQ(engine.error().text(), expected) << what;
  };
  expect_failure("an empty folder", "the text detection model is not present");
  write_text(models / kTextRecogniserFile, "x");
  write_text(models / kCharacterDictionaryFile, "a");
  expect_failure("no detector", "the text detection model is not present");
  // A folder under the detector's name counts as absent, not as a model that fails to load.
  fs::create_directory(models / kTextDetectorFile);
  expect_failure("a folder in the detector's place", "the text detection model is not present");
  fs::remove(models / kTextDetectorFile);
  fs::copy_file(stand_in("detector.onnx"), models / kTextDetectorFile);
  fs::remove(models / kTextRecogniserFile);
  expect_failure("no recogniser", "the text recognition model is not present");
  fs::copy_file(stand_in("ab.onnx"), models / kTextRecogniserFile);
  fs::remove(models / kCharacterDictionaryFile);
  expect_failure("no dictionary", "the character dictionary is not present");

  // The dictionary is read after the detector loads, before the recogniser.
  const std::string dictionary = (models / kCharacterDictionaryFile).string();
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this line makes the file invalid.
  write_text(models / kCharacterDictionaryFile, "a\n\xff\xfe\nb");
  expect_failure("a dictionary that is not UTF-8",
                 "reading the character dictionary " + dictionary + ": it is not UTF-8 text");
  write_text(models / kCharacterDictionaryFile, letters_dictionary(8));
  ASSERT_TRUE(load_ocr_engine(models));

  // A model the runtime cannot load, or one without the outputs named.
  fs::remove(models / kTextDetectorFile);
  write_text(models / kTextDetectorFile, "not a model");
  auto broken = load_ocr_engine(models);
  ASSERT_FALSE(broken);
  // The runtime's own message sits as a cause under this phrase, so only the phrase is compared
  // exactly.
  EXPECT_EQ(broken.error().phrase(), "loading detector " + (models / kTextDetectorFile).string());
  EXPECT_FALSE(broken.error().causes().empty());
  fs::remove(models / kTextDetectorFile);
  fs::copy_file(stand_in("detector.onnx"), models / kTextDetectorFile);
  fs::remove(models / kTextRecogniserFile);
  // The detector loads as a model but lacks the recogniser's output name, so the check of the
  // outputs rejects it.
  fs::copy_file(stand_in("detector.onnx"), models / kTextRecogniserFile);
  expect_failure("a detector as the recogniser", "loading recogniser " + (models / kTextRecogniserFile).string() +
                                                     ": the model has no output softmax_11.tmp_0");
}

TEST_F(OcrStandIns, AModelAndDictionaryThatAreNoPairAreRefusedAtLoad) {
  // The ten-class stand-in against the real key list.
  const fs::path models = models_with("ab.onnx");
  fs::remove(models / kCharacterDictionaryFile);
  // ab.onnx has ten classes and the real key list gives 6625, so loading fails before any photo is
  // read.
  fs::copy_file(kRealOcrModels / "ppocr_keys_v1.txt", models / kCharacterDictionaryFile);
  auto engine = load_ocr_engine(models);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text(), "the model has 10 classes and the dictionary has 6625: they are not a pair");

  // With the dictionary it was made for, it loads.
  fs::remove(models / kCharacterDictionaryFile);
  write_text(models / kCharacterDictionaryFile, letters_dictionary(8));
  EXPECT_TRUE(load_ocr_engine(models));
}

// The engine's sessions go through the indexing cycle's shared set-up:
// their workers are the named, lowered inference threads, gone with the
// engine, and a model that will not load is named once in the error.
TEST_F(OcrStandIns, SessionsUseTheSharedInferenceSetUp) {
  // Counting the process's threads before the engine exists lets the loop credit every new thread
  // to the engine.
  const size_t before = platform::testing::this_process_threads().size();
  ASSERT_TRUE(inference_threads().empty());
  {
    std::optional<OcrEngine> engine = engine_with("ab.onnx");
    ASSERT_TRUE(engine);
    // Every thread the two sessions started names and lowers itself as it
    // starts: wait for that, within a generous limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<platform::testing::ThreadStat> workers;
    size_t started = 0;
    // Polls every 10 ms until all the new threads are inference threads at background priority, or
    // until 20 s pass. The checks after the loop then show which condition failed.
    for (;;) {
      started = platform::testing::this_process_threads().size() - before;
      workers = inference_threads();
      const bool lowered = std::ranges::all_of(workers, [](const auto& t) { return t.nice == platform::kBackgroundNice; });
      if ((workers.size() == started && lowered) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The runtime picks the count itself and may run on the caller alone.
    EXPECT_EQ(workers.size(), started) << "every worker the sessions started is an inference thread";
    for (const auto& w : workers) EXPECT_EQ(w.nice, platform::kBackgroundNice) << w.tid;
  }
  // The engine was destroyed at the end of the block, so its threads must already have been
  // joined.
  EXPECT_TRUE(inference_threads().empty()) << "joined when the engine went";

  const fs::path models = models_with("flat.onnx");
  fs::remove(models / kTextDetectorFile);
  write_text(models / kTextDetectorFile, "not a model");
  auto broken = load_ocr_engine(models);
  ASSERT_FALSE(broken);
  const std::string head = "loading detector " + (models / kTextDetectorFile).string() + ": ";
  ASSERT_TRUE(broken.error().text().starts_with(head)) << broken.error().text();
  // A second "loading" after the head would mean the model's phrase was wrapped twice.
  EXPECT_EQ(broken.error().text().find("loading", head.size()), std::string::npos) << broken.error().text();
}

TEST_F(OcrStandIns, OnlyTheTwentyFourLargestRegionsAreRead) {
  auto engine = engine_with("ab.onnx");
  ASSERT_TRUE(engine);
  // Thirty separate dark boxes, six rows of five.
  std::vector<std::string> boxes;
  for (int row = 0; row < 6; ++row)
    for (int col = 0; col < 5; ++col) {
      // Boxes 180 apart across and 150 apart down stay separate regions. Each is 30 high, and its
      // width runs from 60 to 79 with row and column.
      const int x = 20 + col * 180, y = 20 + row * 150;
      boxes.push_back(std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + 60 + 3 * row + col) +
                      "," + std::to_string(y + 30));
    }
  // The 940 × 940 canvas holds all thirty boxes: the last one ends at 20 + 4 × 180 + 79 = 819
  // across and 20 + 5 × 150 + 30 = 800 down.
  auto text = recognise_photo_text(*engine, drawing("boxes.png", "940x940", boxes));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->lines, 24u);
  std::string expected = "ab";
  // Each region reads "ab", and the lines are joined by newlines.
  for (int i = 1; i < 24; ++i) expected += "\nab";
  EXPECT_EQ(text->text, expected);
  // Every line reads at (0.9 + 0.8) / 2 = 0.85, and so does the photo.
  EXPECT_NEAR(text->confidence, 0.85f, 1e-5);

  // Nothing dark, nothing read.
  auto white = recognise_photo_text(*engine, drawing("white.png", "300x200", {}));
  ASSERT_TRUE(white) << white.error().text();
  EXPECT_EQ(white->text, "");
  EXPECT_EQ(white->lines, 0u);
  // With no lines, the confidence is 0 rather than a mean taken over nothing.
  EXPECT_EQ(white->confidence, 0.0f);
}

TEST_F(OcrStandIns, ARecogniserThatCannotBeReadFailsThePhoto) {
  struct Case {
    std::string recogniser;
    std::string error;  // the whole text, or empty for any failure
  };
  // The error text from failing.onnx is not fixed, so only the failure is checked. flat.onnx's
  // output has two dimensions where three are expected, and open12.onnx shows its class mismatch
  // only when it runs.
  const Case cases[] = {
      {"failing.onnx", ""},
      {"flat.onnx", "recogniser returned [1, 10], expected three dimensions"},
      {"open12.onnx", "the model has 12 classes and the dictionary has 10: they are not a pair"},
  };
  for (const Case& c : cases) {
    auto engine = engine_with(c.recogniser);
    ASSERT_TRUE(engine) << c.recogniser;
    auto text = recognise_photo_text(*engine, drawing("one.png", "300x200", {"20,20 200,60"}));
    // The streamed message is built only when the ASSERT fails, which means the read succeeded, so
    // text->text is valid there.
    ASSERT_FALSE(text) << c.recogniser << " read " << text->text;
    if (!c.error.empty()) {
      EXPECT_EQ(text.error().text(), c.error);
    }
    // Without a region the recogniser never runs.
    EXPECT_TRUE(recognise_photo_text(*engine, drawing("blank.png", "300x200", {}))) << c.recogniser;
  }
}

TEST_F(OcrStandIns, APhotoThatCannotBeDecodedFailsWithItsDecodingError) {
  auto engine = engine_with("ab.onnx");
  ASSERT_TRUE(engine);
  const fs::path missing = dir.path() / "gone.jpg";
  // No file exists at this path, so decoding fails and its error comes back under "opening" and
  // the path.
  auto text = recognise_photo_text(*engine, {1, missing.string(), 0, 0, {}, {}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().phrase(), "opening " + missing.string());
}

class RealOcr : public ::testing::Test {
 protected:
  // Loads the real models and builds one engine, once per suite. TearDownTestSuite deletes the
  // engine before the folder that holds its models.
  static void SetUpTestSuite() {
    load_test_runtime();
    folder_ = new morvel::testing::TempDir;
    put_real_ocr_models(folder_->path());
    auto loaded = load_ocr_engine(folder_->path());
    ASSERT_TRUE(loaded) << loaded.error().text();
    engine_ = new OcrEngine(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete folder_;
  }
  static morvel::testing::TempDir* folder_;
  static OcrEngine* engine_;
  morvel::testing::TempDir dir;
};
morvel::testing::TempDir* RealOcr::folder_ = nullptr;
OcrEngine* RealOcr::engine_ = nullptr;

TEST_F(RealOcr, TheRealKeyListGivesTheRecognisersClassesWhateverItsLineEndings) {
  // There are 6625 classes: the blank at the front, the space at the end, and the key list between
  // them.
  ASSERT_EQ(engine_->classes.size(), 6625u);
  EXPECT_EQ(engine_->classes.front(), "");
  EXPECT_EQ(engine_->classes[1], "'");
  EXPECT_EQ(engine_->classes.back(), " ");

  // The same list with Windows line endings and a final one loads the same.
  const fs::path models = dir.path() / "crlf";
  put_real_ocr_models(models, kCharacterDictionaryFile);
  std::string keys;
  // Every LF of the key list becomes CRLF and one more CRLF is appended; the classes must still
  // come out identical.
  for (uint8_t b : read_bytes(kRealOcrModels / "ppocr_keys_v1.txt")) {
    if (b == '\n') keys += '\r';
    keys += static_cast<char>(b);
  }
  write_text(models / kCharacterDictionaryFile, keys + "\r\n");
  auto crlf = load_ocr_engine(models);
  ASSERT_TRUE(crlf) << crlf.error().text();
  EXPECT_EQ(crlf->classes, engine_->classes);
}

TEST_F(RealOcr, ARenderedLineReadsBackTurnedUprightByItsOrientation) {
  // Stored turned a quarter to the left; orientation 6 turns it back.
  const fs::path stored = dir.path() / "turned.jpg";
  render_text(stored, "640x100", "Beach 2024 photo");
  // convert's -rotate -90 turns the picture a quarter counter-clockwise. EXIF orientation 6 asks
  // for a quarter turn clockwise to display it, which sets the text upright again.
  auto rotated = morvel::testing::run_tool({"/usr/bin/convert", stored.string(), "-rotate", "-90", "-type",
                                            "TrueColor", "-quality", "95", stored.string()});
  ASSERT_TRUE(rotated) << rotated.error().text();
  write_bytes(stored, jpeg_with_exif(read_bytes(stored), tiff_block({short_field(kOrientation, 6)})));

  auto text = recognise_photo_text(*engine_, {1, stored.string(), 0, 0, {}, {}});
  ASSERT_TRUE(text) << text.error().text();
  // The text must match exactly, so the whole line has to be read upright and as one region.
  EXPECT_EQ(text->text, "Beach 2024 photo");
  EXPECT_EQ(text->lines, 1u);
  EXPECT_GE(text->confidence, 0.5f);
}

}  // namespace
}  // namespace morvel::scan
