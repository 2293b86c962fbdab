// What the cycle calls for the model this agent cannot run yet: the image
// tower. Its loader answers no tower, so the index pass stores photos
// without their embedding; it gives way to the real module when that
// arrives, with the same calls.
#pragma once

#include <filesystem>
#include <optional>

#include "agent/index/runtime_dir.h"
#include "agent/index_control.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "platform/onnx_runtime.h"
#include "scan/index.h"
#include "scan/runner.h"

namespace morvel::agent::later {

struct ImageTower {};

// No tower: the index pass stores photos without their embedding.
inline std::optional<ImageTower> load_image_tower(const std::filesystem::path&) { return std::nullopt; }
inline Result<scan::PassReport> run_index_pass(db::Connection& conn, const std::filesystem::path& cache,
                                               ImageTower*, const IndexControl& control) {
  return scan::run_index_pass(conn, cache, control);
}

// Whether the inference runtime loads from the folder start-up chose;
// without it neither pass runs. Loading is tried again while it fails and
// costs nothing once it succeeded.
inline bool inference_runtime_loads() {
  const std::filesystem::path* dir = runtime_dir();
  return dir != nullptr && platform::onnx::load_runtime(*dir).has_value();
}

}  // namespace morvel::agent::later
