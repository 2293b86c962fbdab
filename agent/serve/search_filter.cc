/*
 * Turns a client's filter parameters into the index store's filter, keeping only months 1 to 12
 * and known formats, each just once. A colour word maps to one of twelve bucket indexes, either by
 * the bucket's own name or through its Oklab bucket.
 */
#include "agent/serve/search_filter.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/utf8.h"
#include "scan/colour.h"
#include "scan/colour_words.h"

namespace morvel::agent {
namespace {

constexpr std::array<std::string_view, 12> kBucketNames{
    "black", "grey", "white", "red", "orange", "brown", "yellow", "green", "teal", "blue", "purple", "pink"};

constexpr std::array<std::string_view, 5> kFormatNames{"jpeg", "png", "heic", "webp", "gif"};

std::optional<int64_t> colour_filter_bucket(std::string_view text) {
  // A bucket name wins: " Teal" trims and lowers to "teal", which is bucket 8. Any other word goes
  // from the colour-word table to sRGB, then Oklab, then its bucket. An unknown word gives no
  // colour.
  std::string word = ascii_lower(trim_unicode_space(text));
  auto named = std::find(kBucketNames.begin(), kBucketNames.end(), word);
  if (named != kBucketNames.end()) return named - kBucketNames.begin();
  auto colour = scan::colour_from_word(word);
  if (!colour) return std::nullopt;
  return scan::colour_bucket(scan::srgb_to_oklab(colour->rgb));
}

}  // namespace

db::PhotoFilter photo_filter_from_params(const proto::FilterParams& params) {
  db::PhotoFilter f;
  f.captured_from = params.captured_from;
  f.captured_to = params.captured_to;
  f.folder = params.folder;
  f.collection = params.collection;
  f.has_text = params.has_text;
  f.has_faces = params.has_faces;
  f.colour_coverage = params.colour_coverage;
  // Each month and format once: a list a client repeats without end would
  // otherwise bind past the index's limit of values and fail the search.
  for (uint32_t month : params.captured_months) {
    // For example, months [3, 3, 13, 0] keep only [3].
    if (month >= 1 && month <= 12 && std::ranges::find(f.months, month) == f.months.end()) f.months.push_back(month);
  }
  if (params.colour) f.colour = colour_filter_bucket(*params.colour);
  for (const std::string& name : params.formats) {
    std::string lower = ascii_lower(name);
    // "JPEG" is lowered to "jpeg" and kept. "jpg" is not in the list and is dropped.
    if (std::ranges::find(kFormatNames, lower) != kFormatNames.end() && std::ranges::find(f.formats, lower) == f.formats.end()) {
      f.formats.push_back(std::move(lower));
    }
  }
  return f;
}

std::string_view colour_bucket_name(int64_t bucket) {
  if (bucket < 0 || bucket >= static_cast<int64_t>(kBucketNames.size())) return {};
  return kBucketNames[static_cast<size_t>(bucket)];
}

std::span<const std::string_view> format_names() { return kFormatNames; }

}  // namespace morvel::agent
