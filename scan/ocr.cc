/*
 * Loads a text detector and a line recogniser, each in its own locked session, with their
 * character dictionary, and reads a photo's text through them. load_ocr_engine checks that all
 * three files exist and opens each session. It confirms each model names the expected input and
 * output, and compares a fixed recogniser class count with the dictionary's class table.
 * recognise_photo_text decodes the photo upright, runs the detector, turns its probability map
 * into regions, then runs the recogniser on each region and joins the kept lines. Each lock covers
 * only building the tensor and running the model, so workers sharing one engine overlap everything
 * else.
 */
#include "scan/ocr.h"

#include "core/bytes.h"
#include "core/utf8.h"
#include "scan/decode.h"
#include "scan/metadata.h"
#include "scan/models.h"
#include "scan/ocr_recognise.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
namespace onnx = platform::onnx;

constexpr const char* kDetectorInput = "x";
constexpr const char* kDetectorOutput = "sigmoid_0.tmp_0";
constexpr const char* kRecogniserInput = "x";
constexpr const char* kRecogniserOutput = "softmax_11.tmp_0";

// A model without the input and output the engine names cannot serve it:
// refused at load rather than failing every photo.
Result<void> expect_names(const onnx::Session& session, const char* input, const char* output,
                          std::string_view role, const fs::path& model) {
  std::string missing;
  // The input is checked first, so a model lacking both names reports only the missing input.
  if (!session.input(input)) missing = std::string("input ") + input;
  else if (!session.output(output)) missing = std::string("output ") + output;
  if (missing.empty()) return {};
  return fail_with(Error("the model has no " + missing), "loading " + std::string(role) + " " + model.string());
}

// Shared by the load-time check and the per-run check, so a mismatched pair gives the same message
// whichever catches it.
Error not_a_pair(int64_t model_classes, size_t dictionary_classes) {
  return Error("the model has " + std::to_string(model_classes) + " classes and the dictionary has " +
               std::to_string(dictionary_classes) + ": they are not a pair");
}

Result<std::string> read_dictionary(const fs::path& path) {
  const std::string context = "reading the character dictionary " + path.string();
  Result<std::string> text = read_whole_file(path);
  if (!text) return fail_with(std::move(text.error()), context);
  // Since '\n' never occurs inside a multi-byte UTF-8 sequence, splitting valid text at it leaves
  // every class valid UTF-8 too.
  if (!is_valid_utf8(*text)) return fail_with(Error("it is not UTF-8 text"), context);
  return text;
}

std::string dimensions_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  // For {1, 2, 3} this gives "[1, 2, 3]"; an empty shape gives "[]".
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

// Runs the detector; its output holds the probability map, h × w values.
Result<onnx::Value> run_detector(LockedSession& detector, std::vector<float>& x, DetectorSize size) {
  std::vector<onnx::Value> outputs;
  {
    std::lock_guard hold(detector.lock);
    // The shape must match the planes detector_input built for the same size, so x holds 3 ×
    // height × width values.
    Result<onnx::Value> input = onnx::Value::tensor(x, {1, 3, size.height, size.width});
    if (!input) return fail_with(std::move(input.error()), "building the detector input");
    MORVEL_TRY(outputs, detector.session.run({kDetectorInput}, {input->get()}, {kDetectorOutput}));
  }
  // Only one output was requested; at() throws rather than reading past an empty result.
  return std::move(outputs.at(0));
}

Result<std::span<const float>> probability_map(const onnx::Value& output, DetectorSize size) {
  Result<std::span<const float>> map = output.floats();
  if (!map) return fail_with(std::move(map.error()), "reading the probability map");
  // Widening to size_t before multiplying keeps the product from wrapping in 32 bits; a 960 × 736
  // map expects 706560 values.
  const size_t expected = size_t{size.width} * size.height;
  if (map->size() != expected)
    return fail_with(Error("it has " + std::to_string(map->size()) + " values, expected " +
                           std::to_string(size.height) + "×" + std::to_string(size.width)),
                     "reading the probability map");
  return map;
}

// One region's line, or none when nothing sure enough was read in it. A
// recogniser that cannot be run or whose output does not fit the class
// table fails the photo: its text would otherwise be stored as empty.
Result<std::optional<ReadLine>> read_region(const OcrEngine& engine, LineInput& line) {
  std::vector<onnx::Value> outputs;
  {
    std::lock_guard hold(engine.recogniser->lock);
    Result<onnx::Value> input = onnx::Value::tensor(line.planes, {1, 3, kLineHeight, line.width});
    if (!input) return fail_with(std::move(input.error()), "building the recogniser input");
    MORVEL_TRY(outputs, engine.recogniser->session.run({kRecogniserInput}, {input->get()}, {kRecogniserOutput}));
  }
  Result<std::vector<int64_t>> dims = outputs.at(0).shape();
  if (!dims) return fail_with(std::move(dims.error()), "reading the recogniser output");
  Result<std::span<const float>> values = outputs.at(0).floats();
  if (!values) return fail_with(std::move(values.error()), "reading the recogniser output");
  // The output is read as one line of dims[1] steps, each with one score per class; the class
  // check below covers models whose count was left open at load.
  if (dims->size() != 3) return fail("recogniser returned " + dimensions_text(*dims) + ", expected three dimensions");
  if ((*dims)[0] != 1) return fail("recogniser returned " + dimensions_text(*dims) + ", expected one line");
  if ((*dims)[2] != static_cast<int64_t>(engine.classes.size()))
    return fail(not_a_pair((*dims)[2], engine.classes.size()));
  return read_line(*values, static_cast<size_t>((*dims)[1]), engine.classes);
}

// The text of a photo already decoded upright.
Result<PhotoText> recognise_image_text(const OcrEngine& engine, const RgbImage& photo) {
  // The same size drives the input, the run and the map check, so all three agree on the map's
  // layout.
  const DetectorSize size = detector_input_size(photo.width, photo.height);
  MORVEL_TRY(std::vector<float> x, detector_input(photo, size));
  MORVEL_TRY(onnx::Value output, run_detector(*engine.detector, x, size));
  MORVEL_TRY(std::span<const float> map, probability_map(output, size));
  // Lines are read in the order regions_to_read returns, so the text follows region area, not
  // position in the photo.
  const std::vector<TextRegion> regions = regions_to_read(find_text_regions(map, size, photo.width, photo.height));

  PhotoText result;
  // Summed in double and divided only by the lines kept: lines read at 0.9 and 0.7 give 0.8, and
  // skipped regions never count.
  double confidence = 0;
  for (const TextRegion& region : regions) {
    MORVEL_TRY(std::optional<LineInput> input, recogniser_input(photo, region));
    if (!input) continue;  // an empty cut has nothing to read
    MORVEL_TRY(std::optional<ReadLine> line, read_region(engine, *input));
    if (!line) continue;
    // The separator goes only between lines, so the text has no leading or trailing newline.
    if (result.lines > 0) result.text += '\n';
    result.text += line->text;
    confidence += line->confidence;
    ++result.lines;
  }
  // With no lines the confidence stays 0 and no division by zero happens.
  if (result.lines > 0) result.confidence = static_cast<float>(confidence / result.lines);
  return result;
}

}  // namespace

std::vector<std::string> character_classes(std::string_view dictionary) {
  // With the blank first and the space last, a dictionary of N lines gives N + 2 classes: "a\nb\n"
  // gives "", "a", "b", " ".
  std::vector<std::string> classes = {""};
  size_t start = 0;
  while (start < dictionary.size()) {
    size_t end = dictionary.find('\n', start);
    if (end == std::string_view::npos) end = dictionary.size();
    std::string_view line = dictionary.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    classes.emplace_back(line);
    // When no newline remained, end is the size and start passes it, ending the loop without
    // adding an empty class.
    start = end + 1;
  }
  classes.emplace_back(" ");
  return classes;
}

Result<OcrEngine> load_ocr_engine(const fs::path& models) {
  // All three files are checked before any session opens, so a missing file is reported without
  // loading a model.
  const std::optional<fs::path> detector = existing_model_path(models, kTextDetectorFile);
  if (!detector) return fail("the text detection model is not present");
  const std::optional<fs::path> recogniser = existing_model_path(models, kTextRecogniserFile);
  if (!recogniser) return fail("the text recognition model is not present");
  const std::optional<fs::path> dictionary = existing_model_path(models, kCharacterDictionaryFile);
  if (!dictionary) return fail("the character dictionary is not present");

  // The thread count stays the runtime's: only the image tower sets one.
  OcrEngine engine;
  engine.detector = std::make_unique<LockedSession>();
  MORVEL_TRY(engine.detector->session, open_model_session(*detector, {.role = "detector"}));
  MORVEL_TRY_VOID(expect_names(engine.detector->session, kDetectorInput, kDetectorOutput, "detector", *detector));

  // The dictionary is read after the detector opens, which fixes which error comes first when both
  // fail.
  MORVEL_TRY(std::string text, read_dictionary(*dictionary));
  engine.classes = character_classes(text);

  engine.recogniser = std::make_unique<LockedSession>();
  MORVEL_TRY(engine.recogniser->session, open_model_session(*recogniser, {.role = "recogniser"}));
  const onnx::Session& session = engine.recogniser->session;
  // Passing this check is what the output lookup below relies on when it dereferences the result.
  MORVEL_TRY_VOID(expect_names(session, kRecogniserInput, kRecogniserOutput, "recogniser", *recogniser));
  // A class count fixed in the model is checked now, so a mismatched pair
  // never runs; an open one is checked at every run.
  const std::vector<int64_t>& shape = session.output(kRecogniserOutput)->shape;
  // A negative entry is taken as an open dimension and left to read_region; a dictionary of 3
  // lines gives 5 classes, so a model fixed at 6 is refused here.
  if (shape.size() == 3 && shape[2] >= 0 && shape[2] != static_cast<int64_t>(engine.classes.size()))
    return fail(not_a_pair(shape[2], engine.classes.size()));
  return engine;
}

Result<PhotoText> recognise_photo_text(const OcrEngine& engine, const PendingPhoto& photo) {
  const fs::path path = photo.path;
  // The orientation is passed to decoding so the image is upright before detection sees it.
  const CaptureMetadata metadata = read_capture_metadata(path, photo.mtime_ns);
  MORVEL_TRY(DecodedPhoto decoded, decode_photo(path, metadata.orientation));
  return recognise_image_text(engine, decoded.image);
}

}  // namespace morvel::scan
