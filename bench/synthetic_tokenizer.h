// A tokenizer.json of the text model's shape and about its size: 256,000
// tokens (special tokens, byte tokens, single characters of several scripts
// and merged tokens of up to 18 characters), a merge for every merged token,
// the word-start normaliser, the end-of-text template, and truncation and
// padding to 64. Its tokens are made up; only its size and shape matter.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace morvel::bench {

struct SyntheticTokenizer {
  size_t tokens = 0;
  size_t merges = 0;
  uint64_t bytes = 0;
};

Result<SyntheticTokenizer> write_synthetic_tokenizer(const std::filesystem::path& path);

}  // namespace morvel::bench
