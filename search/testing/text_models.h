// A models folder with a stand-in text tower (make_text_tower.py, at
// MORVEL_MAKE_TEXT_TOWER) and the sample tokenizer, beside the real runtime.
#pragma once

#include <filesystem>
#include <string>

#include "core/testing/run_tool.h"
#include "scan/testing/runtime_fixture.h"
#include "search/testing/sample_tokenizer.h"
#include "search/text_tower.h"

namespace morvel::search::testing {

// `folder` made a models folder whose text model gives `values` values.
inline Result<std::filesystem::path> stand_in_text_models(const std::filesystem::path& folder, int values = 768) {
  (void)scan::testing::models_with_runtime();
  std::filesystem::create_directories(folder);
  MORVEL_TRY_VOID(morvel::testing::run_tool({"/usr/bin/python3", MORVEL_MAKE_TEXT_TOWER,
                                             (folder / std::string(kTextModel)).string(), std::to_string(values)}));
  sample_tokenizer::write_sample(folder / std::string(kTokenizerFile));
  return folder;
}

}  // namespace morvel::search::testing
