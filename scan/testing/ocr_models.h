// What the text-recognition tests share: the inference runtime loaded once
// per test process, the real PP-OCRv4 files put in a models folder under
// their catalogue names, stand-in models written by make_ocr_models.py for
// the exact cases, and lines of text rendered by ImageMagick with DejaVu Sans.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/run_tool.h"
#include "platform/onnx_runtime.h"
#include "scan/ocr.h"

namespace morvel::scan::testing {

namespace fs = std::filesystem;

inline const fs::path kRealOcrModels = MORVEL_OCR_MODELS_DIR;
inline const fs::path kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Loads the runtime the tests were built with, once per process.
inline void load_test_runtime() {
  static const Result<const OrtApi*> loaded =
      platform::onnx::load_runtime(fs::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path());
  ASSERT_TRUE(loaded) << loaded.error().text();
}

// Copies the real detector, recogniser and key list into `models` under
// their catalogue names (a model is never read through a link); `skip`
// names one to leave out.
inline void put_real_ocr_models(const fs::path& models, std::string_view skip = {}) {
  const std::pair<std::string_view, const char*> files[] = {
      {kTextDetectorFile, "ch_PP-OCRv4_det_infer.onnx"},
      {kTextRecogniserFile, "ch_PP-OCRv4_rec_infer.onnx"},
      {kCharacterDictionaryFile, "ppocr_keys_v1.txt"},
  };
  fs::create_directories(models);
  for (const auto& [name, real] : files)
    if (name != skip) fs::copy_file(kRealOcrModels / real, models / name);
}

// Writes a stand-in model: make_ocr_models.py KIND OUT ARGS….
inline void write_stand_in(const fs::path& out, const std::string& kind, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", MORVEL_MAKE_OCR_MODELS, kind, out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = morvel::testing::run_tool(argv);
  ASSERT_TRUE(ran) << ran.error().text();
}

// A dictionary of `lines` one-letter lines "a", "b", …: lines + 2 classes.
inline std::string letters_dictionary(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += std::string(1, static_cast<char>('a' + i)) + "\n";
  return text;
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `text` in black DejaVu Sans on a white canvas of `size` ("640x100"), its
// baseline at `at`, as an RGB file of the path's format. At 48 points a
// line's spaces are wide enough for the recogniser to read them surely.
inline void render_text(const fs::path& out, const std::string& size, const std::string& text,
                        const std::string& at = "+16+68", int points = 48) {
  auto ran = morvel::testing::run_tool({"/usr/bin/convert", "-size", size, "xc:white", "-font", kFont.string(),
                                        "-pointsize", std::to_string(points), "-fill", "black", "-annotate", at,
                                        text, "-type", "TrueColor", out.string()});
  ASSERT_TRUE(ran) << ran.error().text();
}

}  // namespace morvel::scan::testing
