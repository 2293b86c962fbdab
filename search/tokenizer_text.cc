/*
 * Prepares text for a tokenizer in three stages. AddedTokenMatcher builds a byte trie of added
 * tokens, and split cuts text into segments that either carry a token id or hold the text between
 * matches. normalize rewrites a string through a list of normalizers in turn: literal replace,
 * prepend, lowercase, and NFC or NFKC through ICU. pre_tokenize passes a piece through each
 * pre-tokenizer step recursively, splitting it on a literal pattern or a metaspace marker. Each
 * piece keeps an at_start flag so a step can tell whether it begins the original text.
 */
#include "search/tokenizer_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "core/utf8.h"

namespace morvel::search::tokenizer {
namespace {

// The character that ends text[0, end).
char32_t char_before(std::string_view text, size_t end) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For "é" (C3 A9) with end
  // 2, start goes from 1 to 0. Needs end > 0.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return next_code_point(text, start);
}

// A word character in the Unicode sense: letters, marks, digits and
// connector punctuation.
bool is_word_char(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  const int8_t type = u_charType(u);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

// Where the white space that ends text[0, end) begins.
size_t space_before(std::string_view text, size_t end) {
  // Walks back one code point at a time while each is white space. For "a  b" with end 3 it
  // returns 1; if the character before end is not a space, end comes back unchanged.
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t at = start;
    if (!is_unicode_space(next_code_point(text, at))) break;
    end = start;
  }
  return end;
}

// Where the white space that starts text[from, …) ends.
size_t space_after(std::string_view text, size_t from) {
  while (from < text.size()) {
    size_t at = from;
    // next_code_point advances at past one code point, and from only takes that value while the
    // code point is a space.
    if (!is_unicode_space(next_code_point(text, at))) break;
    from = at;
  }
  return from;
}

}  // namespace

// trie_ starts with the root as node 0. Each node lists (byte, child) pairs, searched linearly
// while building and sorted afterwards.
AddedTokenMatcher::AddedTokenMatcher(std::span<const Pattern> patterns) : trie_(1) {
  for (const Pattern& p : patterns) {
    if (p.text.empty()) continue;  // an empty token can never be found
    uint32_t node = 0;
    for (unsigned char b : p.text) {
      auto& next = trie_[node].next;
      auto it = std::find_if(next.begin(), next.end(), [b](const auto& e) { return e.first == b; });
      if (it != next.end()) {
        node = it->second;
      } else {
        const auto child = static_cast<uint32_t>(trie_.size());
        trie_[node].next.emplace_back(b, child);
        trie_.emplace_back();
        node = child;
      }
    }
    // The first of two equal tokens is the one found.
    if (trie_[node].pattern < 0) {
      trie_[node].pattern = static_cast<int32_t>(patterns_.size());
      patterns_.push_back(p);
    }
  }
  // Sorting by byte is what lets longest_at binary-search. Bytes within one node are unique, so
  // the child index never decides the order.
  for (Node& n : trie_) std::sort(n.next.begin(), n.next.end());
}

// Walks the trie from at, byte by byte, and records every node that ends a pattern, so the last
// one recorded is the longest. With "ab" and "abc" in "abcd" at 0 it returns (index of "abc", 3).
// It returns nothing when no pattern starts at at.
std::optional<std::pair<size_t, size_t>> AddedTokenMatcher::longest_at(std::string_view text, size_t at) const {
  std::optional<std::pair<size_t, size_t>> best;
  uint32_t node = 0;
  for (size_t i = at; i < text.size(); ++i) {
    const auto& next = trie_[node].next;
    const auto b = static_cast<unsigned char>(text[i]);
    // (b, 0) sorts no later than any pair with byte b, so lower_bound lands on b's entry if there
    // is one.
    auto it = std::lower_bound(next.begin(), next.end(), std::pair<unsigned char, uint32_t>(b, 0));
    if (it == next.end() || it->first != b) break;
    node = it->second;
    if (trie_[node].pattern >= 0) best = std::pair<size_t, size_t>(static_cast<size_t>(trie_[node].pattern), i + 1);
  }
  return best;
}

std::vector<Segment> AddedTokenMatcher::split(std::string_view text) const {
  std::vector<Segment> out;
  size_t taken = 0;  // the text before this is already in `out`
  size_t pos = 0;
  // With no patterns the loop is skipped and the whole text becomes one unmatched segment; empty
  // text gives an empty vector.
  while (!patterns_.empty() && pos < text.size()) {
    auto found = longest_at(text, pos);
    if (!found) {
      ++pos;
      continue;
    }
    size_t start = pos;
    size_t end = found->second;
    // A match rejected by single_word is not rescanned for shorter tokens starting inside it.
    pos = end;  // the search goes on after this match, whether it is kept or not
    const Pattern& p = patterns_[found->first];
    // A single-word token is kept only if the characters on both sides are not word characters or
    // are the edges of the text.
    if (p.single_word) {
      const bool word_before = start > 0 && is_word_char(char_before(text, start));
      size_t after = end;
      const bool word_after = end < text.size() && is_word_char(next_code_point(text, after));
      if (word_before || word_after) continue;
    }
    // Pulls preceding white space into the token, but never back past taken, so no byte is emitted
    // twice.
    if (p.lstrip) start = std::max(space_before(text, start), taken);
    // The trailing white space joins the token, and scanning resumes after it.
    if (p.rstrip) pos = end = space_after(text, end);
    // The gap since the last token goes out with no id.
    if (taken < start) out.push_back({text.substr(taken, start - taken), taken, std::nullopt});
    out.push_back({text.substr(start, end - start), start, p.id});
    taken = end;
  }
  if (taken < text.size()) out.push_back({text.substr(taken), taken, std::nullopt});
  return out;
}

namespace {

// Replaces non-overlapping occurrences from left to right: "aaa" with pattern "aa" becomes content
// + "a". With an empty pattern, "ab" and "-" give "-a-b-", and empty text gives "-".
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view content) {
  std::string out;
  if (pattern.empty()) {
    // An empty pattern is found at every character boundary, both ends included.
    out.append(content);
    for (size_t i = 0; i < text.size();) {
      size_t next = i;
      next_code_point(text, next);
      out.append(text.substr(i, next - i)).append(content);
      i = next;
    }
    return out;
  }
  size_t from = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from)).append(content);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

// Each character lower-cased on its own, by its full Unicode mapping (one
// character may become two), without regard to its neighbours.
Result<std::string> lowercase(std::string_view text) {
  // Plain ASCII is mapped directly. Any other code point is converted to UTF-16 and lowered with
  // the root locale, so U+0130 becomes "i" plus U+0307. If ICU fails, the original bytes are
  // copied unchanged, so this never reports an error.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead));
      ++i;
      continue;
    }
    const size_t start = i;
    const auto c = static_cast<UChar32>(next_code_point(text, i));
    UChar source[2];
    int32_t length = 0;
    UBool error = false;
    U16_APPEND(source, length, 2, c, error);
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower, 8, source, length, "", &status);
    if (U_FAILURE(status) || error) {
      out.append(text.substr(start, i - start));
      continue;
    }
    icu::UnicodeString(lower, n).toUTF8String(out);
  }
  return out;
}

// Converts to UTF-16, applies NFC or NFKC from ICU's shared instances, and converts back. An ICU
// failure is turned into an error naming the stage.
Result<std::string> compose(std::string_view text, bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form =
      compatibility ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return fail(std::string("loading Unicode normalisation: ") + u_errorName(status));
  icu::UnicodeString result = form->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  if (U_FAILURE(status)) return fail(std::string("normalising the text: ") + u_errorName(status));
  std::string out;
  result.toUTF8String(out);
  return out;
}

// Visitor over the Normalizer variant that rewrites the referenced string in place. A prepend is
// skipped on empty text.
struct Applier {
  std::string& text;
  Result<void> operator()(const ReplaceNormalizer& r) {
    text = replace_all(text, r.pattern, r.content);
    return {};
  }
  Result<void> operator()(const PrependNormalizer& p) {
    if (!text.empty()) text.insert(0, p.prepend);
    return {};
  }
  Result<void> operator()(const LowercaseNormalizer&) {
    MORVEL_TRY(text, lowercase(text));
    return {};
  }
  Result<void> operator()(const NfcNormalizer&) {
    MORVEL_TRY(text, compose(text, false));
    return {};
  }
  Result<void> operator()(const NfkcNormalizer&) {
    MORVEL_TRY(text, compose(text, true));
    return {};
  }
};

// A cut of the text: [start, end) and whether it is a match of the pattern.
struct Cut {
  size_t start;
  size_t end;
  bool match;
};

// Splits text into consecutive cuts covering [0, size). For "a,b" with "," the cuts are [0,1) no,
// [1,2) match, [2,3) no. invert flips every flag. Empty text or pattern gives one cut whose flag
// is invert.
std::vector<Cut> find_cuts(std::string_view text, std::string_view pattern, bool invert) {
  std::vector<Cut> cuts;
  if (pattern.empty() || text.empty()) {
    cuts.push_back({0, text.size(), invert});
    return cuts;
  }
  size_t prev = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, prev)) {
    if (prev != at) cuts.push_back({prev, at, invert});
    cuts.push_back({at, at + pattern.size(), !invert});
    prev = at + pattern.size();
  }
  if (prev != text.size()) cuts.push_back({prev, text.size(), invert});
  return cuts;
}

// Pieces to keep, as [start, end), from the cuts and how matches are kept.
std::vector<std::pair<size_t, size_t>> keep_pieces(const std::vector<Cut>& cuts, SplitBehavior behavior) {
  std::vector<std::pair<size_t, size_t>> kept;
  bool previous_match = false;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const Cut& c : cuts)
        if (!c.match) kept.emplace_back(c.start, c.end);
      break;
    case SplitBehavior::Isolated:
      for (const Cut& c : cuts) kept.emplace_back(c.start, c.end);
      break;
    case SplitBehavior::Contiguous:
      for (const Cut& c : cuts) {
        if (c.match == previous_match && !kept.empty()) kept.back().second = c.end;
        else kept.emplace_back(c.start, c.end);
        previous_match = c.match;
      }
      break;
    case SplitBehavior::MergedWithPrevious:
      for (const Cut& c : cuts) {
        if (c.match && !previous_match && !kept.empty()) kept.back().second = c.end;
        else kept.emplace_back(c.start, c.end);
        previous_match = c.match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      for (auto c = cuts.rbegin(); c != cuts.rend(); ++c) {
        if (c->match && !previous_match && !kept.empty()) kept.back().first = c->start;
        else kept.emplace_back(c->start, c->end);
        previous_match = c->match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
  }
  return kept;
}

// Empty ranges are dropped. Only a piece beginning at offset 0 of an at_start piece stays
// at_start.
void split_piece(const Piece& piece, std::string_view pattern, SplitBehavior behavior, bool invert,
                 std::vector<Piece>& out) {
  for (auto [start, end] : keep_pieces(find_cuts(piece.text, pattern, invert), behavior))
    if (end > start) out.push_back({piece.text.substr(start, end - start), piece.at_start && start == 0});
}

void apply_pre_tokenizer(Piece piece, const PreTokenizer& step, std::vector<Piece>& out) {
  if (const auto* split = std::get_if<SplitPreTokenizer>(&step)) {
    split_piece(piece, split->pattern, split->behavior, split->invert, out);
    return;
  }
  const auto& meta = std::get<MetaspacePreTokenizer>(step);
  // Spaces become the replacement. It is prepended when the scheme is Always, or First on an
  // at_start piece, unless it is already there. With "_", "hello world" becomes "_hello_world",
  // and splitting gives "_hello" and "_world".
  piece.text = replace_all(piece.text, " ", meta.replacement);
  const bool prepend = meta.prepend_scheme == PrependScheme::Always ||
                       (meta.prepend_scheme == PrependScheme::First && piece.at_start);
  if (prepend && !piece.text.starts_with(meta.replacement)) piece.text.insert(0, meta.replacement);
  if (meta.split) split_piece(piece, meta.replacement, SplitBehavior::MergedWithNext, false, out);
  else out.push_back(std::move(piece));
}

}  // namespace

// Normalizers run in span order, each on the previous one's output.
Result<std::string> normalize(std::string_view text, std::span<const Normalizer> normalizers) {
  std::string out(text);
  for (const Normalizer& n : normalizers) MORVEL_TRY_VOID(std::visit(Applier{out}, n));
  return out;
}

// Applies the first step, then sends each resulting piece through the remaining steps, appending
// the final pieces to out in order. Empty pieces are dropped at every level.
void pre_tokenize(Piece piece, std::span<const PreTokenizer> pre_tokenizers, std::vector<Piece>& out) {
  if (piece.text.empty()) return;
  if (pre_tokenizers.empty()) {
    out.push_back(std::move(piece));
    return;
  }
  std::vector<Piece> pieces;
  apply_pre_tokenizer(std::move(piece), pre_tokenizers.front(), pieces);
  for (Piece& p : pieces) pre_tokenize(std::move(p), pre_tokenizers.subspan(1), out);
}

}  // namespace morvel::search::tokenizer
