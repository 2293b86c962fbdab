// What the face models need of the inference runtime, in one place: opening
// a session with the set-up every model shares, and the int8 codes an
// embedding is stored as. Everything else in the faces code sees only this.
//
//   MORVEL_TRY(onnx::Session s, open_face_session(path, "face detector"));
//   FaceCodes c = face_codes(embedding);
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/onnx_runtime.h"

namespace morvel::scan {

// A session of the model at `path`, for the loader `role` ("face detector",
// "face recogniser"). Errors: "creating an ONNX session builder: …",
// "setting inference threads: …", "loading {role} {path}: …". Needs the
// runtime loaded.
Result<platform::onnx::Session> open_face_session(const std::filesystem::path& path, std::string_view role);

struct FaceCodes {
  std::vector<int8_t> codes;  // value i ≈ codes[i] × scale; never −128
  float scale = 0;
};
// Scale = the largest magnitude / 127 (NaN ignored); 0 with all-zero codes
// when that magnitude is at most 2^−23. Codes round halves away from zero;
// a NaN value gives code 0.
FaceCodes face_codes(std::span<const float> values);

}  // namespace morvel::scan
