#include "search/correction.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/utf8.h"
#include "db/photos.h"
#include "db/tags.h"
#include "db/text.h"
#include "search/spelling.h"

namespace morvel::search {
namespace {

// Words of the index (recognised text, tags) rank ahead of every known word
// of the text model at the same distance.
constexpr uint64_t kIndexBonus = uint64_t{1} << 40;
constexpr size_t kShortestCorrected = 5;
constexpr size_t kLongWord = 8;

// Letters only: a word with a digit or punctuation is meant as typed.
bool all_letters(std::u32string_view word) {
  return std::all_of(word.begin(), word.end(), [](char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c));
  });
}

Result<bool> any_row(db::Connection& conn, std::string_view sql, const std::string& param) {
  const db::SqlValue params[] = {param};
  MORVEL_TRY(auto row, conn.query_int64(sql, params));
  return row.has_value();
}

// Whether the recognised text, a tag or a memory name holds the word.
Result<bool> index_knows(db::Connection& conn, const std::string& word) {
  const std::string match = db::fts_match_query({{word}});
  if (!match.empty()) {
    MORVEL_TRY(bool found, any_row(conn, "SELECT 1 FROM photo_text_fts WHERE photo_text_fts MATCH ?1 LIMIT 1", match));
    if (found) return true;
  }
  const std::vector<std::string> one{word};
  db::LikePatterns walk{{std::span<const std::string>(one)}};
  const std::string pattern = std::get<std::string>(*db::next_like_pattern(walk));
  MORVEL_TRY(bool tagged, any_row(conn, "SELECT 1 FROM tag WHERE fold LIKE ?1 ESCAPE '\\' LIMIT 1", pattern));
  if (tagged) return true;
  return any_row(conn, "SELECT 1 FROM collection WHERE lower_case(name) LIKE ?1 ESCAPE '\\' LIMIT 1", pattern);
}

struct Candidate {
  std::string text;
  uint64_t score = 0;
};

struct Best {
  std::string text;
  size_t distance = 0;
  uint64_t score = 0;
};

// Finds the nearest candidate of one word, the tags read at most once for all
// the words of a search.
class Corrector {
 public:
  Corrector(db::Connection& conn, const TextTower& tower) : conn_(conn), tower_(tower) {}

  Result<std::string> correct(const std::string& word) {
    const std::u32string chars = decode_utf8(word);
    if (chars.size() < kShortestCorrected || !all_letters(chars) || spelling_variant(word) ||
        tower_.token_id(std::string(kWordStart) + word)) {
      return word;
    }
    MORVEL_TRY(bool known, index_knows(conn_, word));
    if (known) return word;

    const size_t maxd = chars.size() < kLongWord ? 1 : 2;
    std::optional<Best> best;
    // A candidate starts with the word's first character or its second: its
    // bytes rule out most of a vocabulary before any decoding.
    const std::string first_letter = encode_utf8(std::u32string_view(chars).substr(0, 1));
    const std::string second_letter = encode_utf8(std::u32string_view(chars).substr(1, 1));
    // The candidate's distance when it is close enough to be one.
    auto distance = [&](const std::string& text) -> std::optional<size_t> {
      if (text == word || (!text.starts_with(first_letter) && !text.starts_with(second_letter))) return std::nullopt;
      const std::u32string cand = decode_utf8(text);
      const bool same_start = !cand.empty() && cand[0] == chars[0];
      const bool swapped_start = cand.size() >= 2 && cand[0] == chars[1] && cand[1] == chars[0];
      if (!same_start && !swapped_start) return std::nullopt;
      const size_t gap = cand.size() > chars.size() ? cand.size() - chars.size() : chars.size() - cand.size();
      if (gap > maxd) return std::nullopt;
      const size_t d = alignment_distance(chars, cand, maxd);
      if (d > maxd) return std::nullopt;
      return d;
    };
    // Only a candidate no farther than the best so far can take its place.
    auto in_reach = [&](size_t d) { return !best || d <= best->distance; };
    auto offer = [&](const std::string& text, size_t d, uint64_t score) {
      if (!best || d < best->distance || (d == best->distance && score > best->score) ||
          (d == best->distance && score == best->score && text < best->text)) {
        best = Best{text, d, score};
      }
    };
    auto consider = [&](const std::string& text, uint64_t score) {
      if (auto d = distance(text)) offer(text, *d, score);
    };

    MORVEL_TRY(auto first, db::vocabulary_with_prefix(conn_, chars[0]));
    for (const db::VocabularyEntry& v : first) consider(v.term, static_cast<uint64_t>(v.doc) + kIndexBonus);
    if (chars[1] != chars[0]) {
      MORVEL_TRY(auto second, db::vocabulary_with_prefix(conn_, chars[1]));
      for (const db::VocabularyEntry& v : second) consider(v.term, static_cast<uint64_t>(v.doc) + kIndexBonus);
    }
    if (!tags_read_) {
      MORVEL_TRY(tags_, db::tag_folds(conn_));
      tags_read_ = true;
    }
    // A tag's photos are counted only when it is in reach, and once a search.
    for (const db::TagFold& tag : tags_) {
      const auto d = distance(tag.fold);
      if (!d || !in_reach(*d)) continue;
      auto counted = tag_photos_.find(tag.id);
      if (counted == tag_photos_.end()) {
        MORVEL_TRY(int64_t photos, db::tag_photo_count(conn_, tag.id));
        counted = tag_photos_.emplace(tag.id, photos).first;
      }
      offer(tag.fold, *d, static_cast<uint64_t>(counted->second) + kIndexBonus);
    }
    for (const KnownWord& k : tower_.known_words) consider(k.word, k.weight);
    return best ? best->text : word;
  }

 private:
  db::Connection& conn_;
  const TextTower& tower_;
  std::vector<db::TagFold> tags_;
  bool tags_read_ = false;
  std::unordered_map<int64_t, int64_t> tag_photos_;  // by tag id
};

}  // namespace

size_t alignment_distance(std::u32string_view a, std::u32string_view b, size_t max) {
  // Three rows: the one two above (for swaps), the one above, the current.
  std::vector<size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) above[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    size_t smallest = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
      smallest = std::min(smallest, row[j]);
    }
    // Every entry only grows from here on.
    if (smallest > max) return max + 1;
    std::swap(before, above);
    std::swap(above, row);
  }
  return std::min(above[b.size()], max + 1);
}

Result<Correction> correct_spelling(db::Connection& conn, const TextTower& tower, std::span<const std::string> words) {
  Corrector corrector(conn, tower);
  Correction out;
  out.words.reserve(words.size());
  for (const std::string& word : words) {
    MORVEL_TRY(std::string result, corrector.correct(word));
    out.changed = out.changed || result != word;
    out.words.push_back(std::move(result));
  }
  return out;
}

}  // namespace morvel::search
