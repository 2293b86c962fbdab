/*
 * Writes a tokenizer.json of fixed size and shape from made-up tokens. write_synthetic_tokenizer
 * builds the vocabulary in id order: specials, byte tokens, single characters, then random merges
 * of earlier tokens, seeded 5 so every run writes the same file. It serialises the fixed header
 * through nlohmann's ordered JSON and appends the model's vocab and merges as hand-built text.
 * utf8 encodes the single characters, and added describes each special token for the added_tokens
 * list.
 */
#include "bench/synthetic_tokenizer.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace morvel::bench {
namespace {

using Json = nlohmann::ordered_json;

// The vocabulary size the merge loop fills up to.
constexpr size_t kTokens = 256000;
// The limit counts characters, not bytes: a merged CJK token can reach 54 bytes.
constexpr size_t kLongestChars = 18;

// Only one- to three-byte forms are handled, enough for every code point here, all below U+10000.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

Json added(uint32_t id, const std::string& content) {
  return {{"id", id},        {"content", content}, {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

}  // namespace

Result<SyntheticTokenizer> write_synthetic_tokenizer(const std::filesystem::path& path) {
  std::vector<std::string> tokens = {"<pad>", "<eos>", "<bos>", "<unk>", "<mask>"};
  for (int i = 0; i < 99; ++i) tokens.push_back("<unused" + std::to_string(i) + ">");
  // 5 named plus 99 unused gives 104 specials, ids 0 to 103, the only ones listed in added_tokens.
  const size_t specials = tokens.size();
  for (unsigned b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.push_back(name);
  }
  // Single characters: the word-start mark, ASCII letters and digits, Greek,
  // Cyrillic and a run of CJK ideographs, as a many-script vocabulary has.
  const size_t first_char = tokens.size();
  tokens.push_back("\u2581");
  // The quote and backslash are left out because tokens are written into the JSON without
  // escaping; every merged token is built from these characters, so none needs escaping.
  for (char32_t c = 0x21; c < 0x7F; ++c)
    if (c != '"' && c != '\\') tokens.push_back(utf8(c));
  for (char32_t c = 0x3B1; c <= 0x3C9; ++c) tokens.push_back(utf8(c));
  for (char32_t c = 0x430; c <= 0x44F; ++c) tokens.push_back(utf8(c));
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) tokens.push_back(utf8(c));
  // chars holds each token's length in characters; all single characters and specials count as 1.
  std::vector<size_t> chars(tokens.size(), 1);
  std::unordered_set<std::string> known(tokens.begin(), tokens.end());
  std::vector<std::pair<size_t, size_t>> merges;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit;
  // Each merged token joins two tokens picked among all made so far.
  auto pick = [&] {
    const double u = unit(rng);
    // u is in [0, 1), so the index stays below tokens.size(). Specials and byte tokens are never
    // picked, and tokens merged earlier can be.
    return first_char + static_cast<size_t>(u * static_cast<double>(tokens.size() - first_char));
  };
  // 360 specials and byte tokens plus 3,150 single characters make 3,510, so the loop adds 252,490
  // merged tokens, one merge each.
  while (tokens.size() < kTokens) {
    const size_t a = pick(), b = pick();
    if (chars[a] + chars[b] > kLongestChars) continue;
    std::string merged = tokens[a] + tokens[b];
    // A join that is too long or already known is skipped without counting, so the loop ends only
    // once 256,000 distinct tokens exist.
    if (!known.insert(merged).second) continue;
    merges.emplace_back(a, b);
    tokens.push_back(std::move(merged));
    chars.push_back(chars[a] + chars[b]);
  }

  // Written by hand in the layout of the real file (two-space indents, one
  // merge pair over four lines): a JSON library's ordered object would look
  // up each of the 256,000 keys among those before it.
  const Json head = {
      {"version", "1.0"},
      {"truncation", {{"direction", "Right"}, {"max_length", 64}, {"strategy", "LongestFirst"}, {"stride", 0}}},
      {"padding",
       {{"strategy", {{"Fixed", 64}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr}, {"pad_id", 0},
        {"pad_type_id", 0}, {"pad_token", "<pad>"}}},
      {"added_tokens", Json::array()},
      {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}},
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "MergedWithPrevious"}, {"invert", false}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "<eos>"}, {"type_id", 0}}}}}},
        {"pair", Json::array()},
        {"special_tokens", {{"<eos>", {{"id", "<eos>"}, {"ids", {1}}, {"tokens", {"<eos>"}}}}}}}},
      {"decoder", nullptr}};
  Json with_added = head;
  // Each special token's id equals its index in tokens, matching the vocab written below.
  for (size_t i = 0; i < specials; ++i) with_added["added_tokens"].push_back(added(static_cast<uint32_t>(i), tokens[i]));
  std::string text = with_added.dump(2);
  text.pop_back();  // the closing brace; the model follows
  text += ",\n  \"model\": {\n    \"type\": \"BPE\",\n    \"dropout\": null,\n    \"unk_token\": \"<unk>\",\n"
          "    \"continuing_subword_prefix\": null,\n    \"end_of_word_suffix\": null,\n    \"fuse_unk\": true,\n"
          "    \"byte_fallback\": true,\n    \"ignore_merges\": false,\n    \"vocab\": {\n";
  for (size_t i = 0; i < tokens.size(); ++i)
    text += "      \"" + tokens[i] + "\": " + std::to_string(i) + (i + 1 < tokens.size() ? ",\n" : "\n");
  text += "    },\n    \"merges\": [\n";
  for (size_t i = 0; i < merges.size(); ++i)
    text += "      [\n        \"" + tokens[merges[i].first] + "\",\n        \"" + tokens[merges[i].second] + "\"\n      ]" +
            (i + 1 < merges.size() ? ",\n" : "\n");
  text += "    ]\n  }\n}\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // A failed write or close leaves the stream failed, which this check catches.
  if (!out) return fail("writing " + path.string());
  return SyntheticTokenizer{tokens.size(), merges.size(), text.size()};
}

}  // namespace morvel::bench
