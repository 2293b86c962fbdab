/*
 * Maps the speech model's characters to input ids and splits phoneme strings into runs the model
 * accepts. The table, listed in ascending id order, is copied and sorted by code point at compile
 * time so phoneme_id can binary-search it. phoneme_ids decodes UTF-8 with next_code_point and
 * keeps only characters found in the table. phoneme_runs uses those counts to pack space-separated
 * words into runs of at most kMostIds ids.
 */
#include "speak/phoneme_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include "speak/text_case.h"

namespace morvel::speak {
namespace {

struct Entry {
  char32_t character;
  int64_t id;
};

// In the model's order; the ids missing from it are unused.
constexpr Entry kTable[] = {
    {U'$', 0},       {U';', 1},       {U':', 2},       {U',', 3},       {U'.', 4},       {U'!', 5},
    {U'?', 6},       {U'\u2014', 9},  {U'\u2026', 10}, {U'"', 11},      {U'(', 12},      {U')', 13},
    {U'\u201C', 14}, {U'\u201D', 15}, {U' ', 16},      {U'\u0303', 17}, {U'\u02A3', 18}, {U'\u02A5', 19},
    {U'\u02A6', 20}, {U'\u02A8', 21}, {U'\u1D5D', 22}, {U'\uAB67', 23}, {U'A', 24},      {U'I', 25},
    {U'O', 31},      {U'Q', 33},      {U'S', 35},      {U'T', 36},      {U'W', 39},      {U'Y', 41},
    {U'\u1D4A', 42}, {U'a', 43},      {U'b', 44},      {U'c', 45},      {U'd', 46},      {U'e', 47},
    {U'f', 48},      {U'h', 50},      {U'i', 51},      {U'j', 52},      {U'k', 53},      {U'l', 54},
    {U'm', 55},      {U'n', 56},      {U'o', 57},      {U'p', 58},      {U'q', 59},      {U'r', 60},
    {U's', 61},      {U't', 62},      {U'u', 63},      {U'v', 64},      {U'w', 65},      {U'x', 66},
    {U'y', 67},      {U'z', 68},      {U'\u0251', 69}, {U'\u0250', 70}, {U'\u0252', 71}, {U'\u00E6', 72},
    {U'\u03B2', 75}, {U'\u0254', 76}, {U'\u0255', 77}, {U'\u00E7', 78}, {U'\u0256', 80}, {U'\u00F0', 81},
    {U'\u02A4', 82}, {U'\u0259', 83}, {U'\u025A', 85}, {U'\u025B', 86}, {U'\u025C', 87}, {U'\u025F', 90},
    {U'\u0261', 92}, {U'\u0265', 99}, {U'\u0268', 101}, {U'\u026A', 102}, {U'\u029D', 103}, {U'\u026F', 110},
    {U'\u0270', 111}, {U'\u014B', 112}, {U'\u0273', 113}, {U'\u0272', 114}, {U'\u0274', 115}, {U'\u00F8', 116},
    {U'\u0278', 118}, {U'\u03B8', 119}, {U'\u0153', 120}, {U'\u0279', 123}, {U'\u027E', 125}, {U'\u027B', 126},
    {U'\u0281', 128}, {U'\u027D', 129}, {U'\u0282', 130}, {U'\u0283', 131}, {U'\u0288', 132}, {U'\u02A7', 133},
    {U'\u028A', 135}, {U'\u028B', 136}, {U'\u028C', 138}, {U'\u0263', 139}, {U'\u0264', 140}, {U'\u03C7', 142},
    {U'\u028E', 143}, {U'\u0292', 147}, {U'\u0294', 148}, {U'\u02C8', 156}, {U'\u02CC', 157}, {U'\u02D0', 158},
    {U'\u02B0', 162}, {U'\u02B2', 164}, {U'\u2193', 169}, {U'\u2192', 171}, {U'\u2197', 172}, {U'\u2198', 173},
    {U'\u1D7B', 177},
};
// Fails the build if an entry is added or removed without this count changing with it.
static_assert(std::size(kTable) == 115);

// Sorted by character, for lookups.
constexpr auto kByCharacter = [] {
  std::array<Entry, std::size(kTable)> sorted{};
  std::copy(std::begin(kTable), std::end(kTable), sorted.begin());
  // std::ranges::sort is constexpr in C++20, so this sorted copy is computed at compile time for
  // the lower_bound lookup.
  std::ranges::sort(sorted, {}, &Entry::character);
  return sorted;
}();

}  // namespace

std::optional<int64_t> phoneme_id(char32_t c) {
  // lower_bound gives the first entry not below c; a miss shows up as the end or as a different
  // character.
  const auto it = std::ranges::lower_bound(kByCharacter, c, {}, &Entry::character);
  if (it == kByCharacter.end() || it->character != c) return std::nullopt;
  return it->id;
}

std::vector<int64_t> phoneme_ids(std::string_view phonemes) {
  std::vector<int64_t> ids;
  // Each id needs at least one byte, so the byte count bounds the number of ids.
  ids.reserve(phonemes.size());
  for (std::size_t at = 0; at < phonemes.size();)
    if (auto id = phoneme_id(next_code_point(phonemes, at))) ids.push_back(*id);
  return ids;
}

std::vector<std::string> phoneme_runs(std::string_view phonemes) {
  std::vector<std::string> runs;
  if (phonemes.empty()) return runs;
  // A string within the limit comes back unchanged, stray spaces included.
  if (phoneme_ids(phonemes).size() <= kMostIds) {
    runs.emplace_back(phonemes);
    return runs;
  }
  std::string run;
  std::size_t run_ids = 0;
  auto close = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
    run_ids = 0;
  };
  // Appends one character at a time: only a word longer than a whole run
  // is ever cut inside.
  auto add_cut = [&](std::string_view word) {
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t start = at;
      const bool counts = phoneme_id(next_code_point(word, at)).has_value();
      // A run is closed only when a counting character would push it past the limit, so characters
      // without ids stay with the run in progress. For example, 1200 ids give runs of 508 and 508,
      // with 184 left open for the words after them.
      if (counts && run_ids == kMostIds) close();
      run.append(word.substr(start, at - start));
      run_ids += counts;
    }
  };
  std::size_t start = 0;
  // The bound is <= so the last word, which ends at the end of the string, is still read; end + 1
  // then passes size and stops the loop.
  while (start <= phonemes.size()) {
    std::size_t end = phonemes.find(' ', start);
    if (end == std::string_view::npos) end = phonemes.size();
    const std::string_view word = phonemes.substr(start, end - start);
    start = end + 1;
    // Leading, trailing and doubled spaces give empty words, which are skipped, so no run starts
    // or ends with a space.
    if (word.empty()) continue;
    const std::size_t ids = phoneme_ids(word).size();
    if (ids > kMostIds) {
      // The run in progress is closed first, so the space before an over-long word is lost. The
      // tail of the cut stays open for the following words.
      close();
      add_cut(word);
      continue;
    }
    // The joining space costs one id, since ' ' is in the table: five 99-id words and four spaces
    // make 499, and a sixth word would need 599.
    if (!run.empty() && run_ids + 1 + ids > kMostIds) close();
    if (!run.empty()) {
      run += ' ';
      ++run_ids;
    }
    run += word;
    run_ids += ids;
  }
  // Closes the last run; close adds nothing when the run is empty.
  close();
  return runs;
}

}  // namespace morvel::speak
