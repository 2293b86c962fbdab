// A small tokenizer.json in the shape of the text model's, which the
// tokenizer, text tower and content search tests read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace morvel::search::sample_tokenizer {

using Json = nlohmann::ordered_json;

// A small SentencePiece-style BPE file in the shape of the text model's:
// special tokens first, byte tokens for 'é' only, the word-start mark, single
// letters, then the merged tokens in the order their merges rank.
inline const std::vector<std::string> kVocab = {
    "<pad>", "<eos>", "<bos>", "<unk>", "<mask>", "<0xC3>", "<0xA9>", "\u2581", "s",  "u",
    "n",     "e",     "t",     "a",     "b",      "c",      "h",      "\u2581s", "un", "\u2581sun",
    "se",    "set",   "\u2581sunset", "at", "ea", "\u2581b", "\u2581bea", "ch", "\u2581beach"};
// "a t" ranks before "e a", so 'eat' becomes e + at, not ea + t.
inline const std::vector<std::string> kMerges = {"\u2581 s", "u n",  "\u2581s un", "s e",        "se t",  "\u2581sun set",
                                          "a t",      "e a",  "\u2581 b",   "\u2581b ea", "c h",   "\u2581bea ch"};
inline constexpr uint32_t kEos = 1, kUnk = 3, kMask = 4, kMark = 7, kE = 11, kAt = 23, kSunset = 22, kBeach = 28;

inline Json added(uint32_t id, const std::string& content) {
  return {{"id", id},        {"content", content}, {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

inline Json literal(const std::string& s) { return {{"String", s}}; }

// Spaces become the word-start mark and every piece of text starts with one.
inline Json gemma_normalizer() {
  return {{"type", "Sequence"},
          {"normalizers",
           {{{"type", "Prepend"}, {"prepend", "\u2581"}},
            {{"type", "Replace"}, {"pattern", literal(" ")}, {"content", "\u2581"}}}}};
}

inline Json base_file() {
  Json vocab = Json::object();
  for (size_t i = 0; i < kVocab.size(); ++i) vocab[kVocab[i]] = i;
  Json tokens = Json::array();
  for (uint32_t i = 0; i < 5; ++i) tokens.push_back(added(i, kVocab[i]));
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", tokens},
          {"normalizer", gemma_normalizer()},
          {"pre_tokenizer", nullptr},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "<eos>"}, {"type_id", 0}}}}}},
            {"pair", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
            {"special_tokens", {{"<eos>", {{"id", "<eos>"}, {"ids", {kEos}}, {"tokens", {"<eos>"}}}}}}}},
          {"decoder", nullptr},
          {"model",
           {{"type", "BPE"},
            {"dropout", nullptr},
            {"unk_token", "<unk>"},
            {"continuing_subword_prefix", nullptr},
            {"end_of_word_suffix", nullptr},
            {"fuse_unk", true},
            {"byte_fallback", true},
            {"ignore_merges", false},
            {"vocab", vocab},
            {"merges", kMerges}}}};
}

// The sample written to `path`.
inline std::filesystem::path write_sample(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary) << base_file().dump();
  return path;
}

}  // namespace morvel::search::sample_tokenizer
