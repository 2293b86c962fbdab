// What the face tests share: stand-in face models written at test time
// (scan/testing/make_face_models.py) into a models folder, with the real
// ONNX Runtime loaded; and photos of bright squares, which the stand-in
// detector takes for faces.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/run_tool.h"
#include "core/testing/temp_dir.h"
#include "scan/faces.h"
#include "platform/onnx_runtime.h"
#include "scan/testing/images.h"

namespace morvel::scan::testing {

// Writes the stand-in model of `kind` at `path`; each kind is made once per
// test process and copied after that.
inline void make_face_model(const std::string& kind, const std::filesystem::path& path) {
  static const morvel::testing::TempDir made_before;  // kept until the process exits
  const std::filesystem::path made = made_before.path() / (kind + ".onnx");
  if (!std::filesystem::exists(made)) {
    auto ran = morvel::testing::run_tool({"/usr/bin/python3", MORVEL_MAKE_FACE_MODELS, kind, made.string()});
    ASSERT_TRUE(ran) << ran.error().text();
  }
  std::filesystem::copy_file(made, path, std::filesystem::copy_options::overwrite_existing);
}

// A models folder under `dir` holding the two face models of the given
// kinds ("" leaves that one out).
inline std::filesystem::path face_models_folder(const std::filesystem::path& dir, const std::string& detector,
                                                const std::string& recogniser) {
  const std::filesystem::path models = dir / (detector + "+" + recogniser);
  std::filesystem::create_directories(models);
  if (!detector.empty()) make_face_model(detector, models / std::string(kFaceDetectorModel));
  if (!recogniser.empty()) make_face_model(recogniser, models / std::string(kFaceRecogniserModel));
  return models;
}

// Loads the runtime the build found (MORVEL_ONNXRUNTIME_LIBRARY), once for
// the test binary.
inline void need_runtime() {
  auto loaded = platform::onnx::load_runtime(std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path());
  ASSERT_TRUE(loaded) << loaded.error().text();
}

// A black image of `size` ("640x480") with white squares ("x,y side" each),
// written by ImageMagick to `path` (the extension picks the format).
inline void squares_photo(const std::filesystem::path& path, const std::string& size,
                          const std::vector<std::array<int, 3>>& squares) {
  std::vector<std::string> args = {"-size", size, "xc:black", "-fill", "white"};
  for (const auto& [x, y, side] : squares) {
    args.push_back("-draw");
    args.push_back("rectangle " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + side - 1) +
                   "," + std::to_string(y + side - 1));
  }
  args.push_back(path.string());
  magick(args);
}

}  // namespace morvel::scan::testing
