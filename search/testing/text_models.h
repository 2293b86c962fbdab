// A models folder with a stand-in text tower (make_text_tower.py, at
// MORVEL_MAKE_TEXT_TOWER) and the sample tokenizer, beside the real runtime.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/run_tool.h"
#include "scan/testing/runtime_fixture.h"
#include "search/testing/sample_tokenizer.h"
#include "search/text_tower.h"

namespace morvel::search::testing {

// The stand-in text model `values` wide, from a table of `rows` rows, with
// a layer of the real model's kind after it when `layered`, written at `path`.
inline Result<void> write_stand_in_text_model(const std::filesystem::path& path, int values = 768, int rows = 1000,
                                              bool layered = false) {
  std::vector<std::string> command = {"/usr/bin/python3", MORVEL_MAKE_TEXT_TOWER, path.string(),
                                      std::to_string(values), std::to_string(rows)};
  if (layered) command.push_back("layered");
  return morvel::testing::run_tool(command);
}

// `folder` made a models folder whose text model gives `values` values.
inline Result<std::filesystem::path> stand_in_text_models(const std::filesystem::path& folder, int values = 768,
                                                          bool layered = false) {
  (void)scan::testing::models_with_runtime();
  std::filesystem::create_directories(folder);
  MORVEL_TRY_VOID(write_stand_in_text_model(folder / std::string(kTextModel), values, 1000, layered));
  sample_tokenizer::write_sample(folder / std::string(kTokenizerFile));
  return folder;
}

}  // namespace morvel::search::testing
