// What the cycle calls for the models this agent cannot run yet: the image
// tower, text recognition and faces. Their loaders answer "not built yet" (or
// no tower), so the cycle skips what needs them and goes on; each gives way
// to its real module when that arrives, with the same calls.
#pragma once

#include <filesystem>
#include <optional>

#include "agent/index_control.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "scan/index.h"
#include "scan/runner.h"

namespace morvel::agent::later {

struct ImageTower {};
struct OcrEngine {};
struct FaceModels {};

// No tower: the index pass stores photos without their embedding.
inline std::optional<ImageTower> load_image_tower(const std::filesystem::path&) { return std::nullopt; }
inline Result<scan::PassReport> run_index_pass(db::Connection& conn, const std::filesystem::path& cache,
                                               ImageTower*, const IndexControl& control) {
  return scan::run_index_pass(conn, cache, control);
}

inline Result<OcrEngine> load_ocr_engine(const std::filesystem::path&) { return fail("not built yet"); }
inline Result<scan::PassReport> run_text_pass(db::Connection&, OcrEngine&, const IndexControl&) {
  return fail("not built yet");
}
inline Result<FaceModels> load_face_models(const std::filesystem::path&) { return fail("not built yet"); }
inline Result<scan::PassReport> run_faces_pass(db::Connection&, const std::filesystem::path&, FaceModels&,
                                               const IndexControl&) {
  return fail("not built yet");
}
inline Result<int64_t> regroup_faces(db::Connection&) { return fail("not built yet"); }

// Whether the inference runtime loads; without it neither pass runs.
inline bool inference_runtime_loads() { return false; }

}  // namespace morvel::agent::later
