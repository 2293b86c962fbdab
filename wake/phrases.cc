/*
 * Decides whether a phrase can be a wake phrase and builds the keyword text the spotter reads.
 * validate_phrase normalises the text, then refuses it by its characters, its word count, a
 * syllable estimate from count_syllables and a list of common phrases. phrase_keyword_lines widens
 * a built-in phrase into its table spellings; keyword_text adds enrolled piece texts after those
 * lines, and keyword_file_labels reads the labels back out of such text.
 */
#include "wake/phrases.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "voice/unicode.h"

namespace morvel::wake {
namespace {

// Everyday phrases and other assistants' wake words, refused as too easily
// said by accident.
constexpr std::array<std::string_view, 16> kCommonPhrases = {
    "alexa",       "come on",      "hey siri",      "thank you",    "excuse me",    "oh my god",
    "good night",  "i love you",   "how are you",   "hello there",  "okay google",  "good morning",
    "good evening", "what is that", "see you later", "thank you very much"};

// The built-in phrases and the spellings encoded for them, in order; the
// flagged ones are mis-hearings only worth listening for when the second
// check can turn a false wake down.
struct Spelling {
  std::string_view text;
  // Kept only when phrase_keyword_lines is called with guarded set.
  bool guarded_only;
};
struct BuiltIn {
  std::string_view phrase;
  std::vector<Spelling> spellings;
};
// Built once, on the first call; the spelling order here is the order of the keyword lines.
const std::array<BuiltIn, 2>& built_ins() {
  static const std::array<BuiltIn, 2> table = {{
      {kHeyMorvel,
       {{"hey morvel", false},
        {"hey murvel", false},
        {"hey morvl", false},
        {"hey morrvel", false},
        {"hey more vel", true},
        {"hey more of vel", true},
        {"hey more well", true}}},
      {kHeyTamwy, {{"hey tamwy", false}, {"hey tawny", true}, {"hey tamwee", false}, {"hey tam wy", false}}},
  }};
  return table;
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Leading empty parts add nothing, not even a separator: {"", "a"} gives "a".
std::string join(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

}  // namespace

std::string_view phrase_problem_text(PhraseProblem problem) {
  switch (problem) {
    case PhraseProblem::TooShort: return "too-short";
    case PhraseProblem::TooLong: return "too-long";
    case PhraseProblem::NotWords: return "not-words";
    case PhraseProblem::Common: return "common";
  }
  return "not-words";
}

std::string normalise_phrase(std::string_view text) {
  std::string joined;
  for (std::string_view word : voice::split_words(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  return voice::lower_text(joined);
}

int count_syllables(std::string_view word) {
  // Only ASCII letters are kept, lower-cased by setting bit 0x20, so apostrophes and digits count
  // for nothing.
  std::string letters;
  for (char c : word)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters += static_cast<char>(c | 0x20);
  if (letters.empty()) return 1;
  // The y rule needs the letter before, so a leading y, as in "yes", opens no syllable.
  int count = is_vowel(letters[0]) ? 1 : 0;
  bool in_vowel = is_vowel(letters[0]);
  for (std::size_t i = 1; i < letters.size(); ++i) {
    const char c = letters[i];
    if (is_vowel(c) || (c == 'y' && !is_vowel(letters[i - 1]))) {
      if (!in_vowel) ++count;
      in_vowel = true;
    } else {
      in_vowel = false;
    }
  }
  const std::size_t n = letters.size();
  // A final e after a consonant, or after a y that follows a vowel, is taken as silent: "come"
  // drops from 2 to 1, and so does "eye". The n > 2 test keeps letters[n - 3] in range.
  if (n > 2 && letters[n - 1] == 'e' && count > 1) {
    const char before = letters[n - 2];
    if ((!is_vowel(before) && before != 'y') || (before == 'y' && is_vowel(letters[n - 3]))) --count;
  }
  // Words with no vowel group, such as "hmm", still give 1.
  return std::max(count, 1);
}

std::variant<std::string, PhraseProblem> validate_phrase(std::string_view text) {
  const std::string phrase = normalise_phrase(text);
  if (phrase.empty()) return PhraseProblem::NotWords;
  // This is why "hey café", "hey r2d2 bot" and "well-known friend" are refused here.
  for (char c : phrase)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'' || c == ' ')) return PhraseProblem::NotWords;
  // Built-ins skip the length, syllable and common rules.
  if (phrase == kHeyMorvel || phrase == kHeyTamwy) return phrase;
  // Spaces are single after normalising, so this means seven words or more.
  if (std::count(phrase.begin(), phrase.end(), ' ') >= 6) return PhraseProblem::TooLong;
  int syllables = 0;
  for (std::string_view word : voice::split_words(phrase)) syllables += count_syllables(word);
  // Checked before the common list, so "come on" (2 syllables) reports too short, not common.
  if (syllables < 3) return PhraseProblem::TooShort;
  if (std::find(kCommonPhrases.begin(), kCommonPhrases.end(), phrase) != kCommonPhrases.end())
    return PhraseProblem::Common;
  return phrase;
}

std::string phrase_label(std::string_view phrase) {
  std::string label(phrase);
  std::replace(label.begin(), label.end(), ' ', '_');
  return label;
}

// A built-in match replaces the phrase by its table spellings; every line keeps the phrase's
// label, so the line for a mis-hearing is labelled with its phrase.
std::vector<std::string> phrase_keyword_lines(std::string_view phrase, const PieceModel& model, bool guarded) {
  std::vector<std::string_view> spellings = {phrase};
  for (const BuiltIn& b : built_ins()) {
    if (b.phrase != phrase) continue;
    spellings.clear();
    for (const Spelling& s : b.spellings)
      if (guarded || !s.guarded_only) spellings.push_back(s.text);
  }
  const std::string label = phrase_label(phrase);
  std::vector<std::string> lines;
  for (std::string_view spelling : spellings) lines.push_back(join(encode_pieces(model, spelling), " ") + " @" + label);
  return lines;
}

std::string keyword_text(const std::vector<std::string>& phrases, const PieceModel& model,
                         const EnrolmentSet& enrolment, bool guarded) {
  std::vector<std::string> lines;
  for (const std::string& phrase : phrases) {
    std::vector<std::string> own = phrase_keyword_lines(phrase, model, guarded);
    lines.insert(lines.end(), own.begin(), own.end());
  }
  for (const std::string& phrase : phrases) {
    auto entry = enrolment.find(phrase);
    if (entry == enrolment.end()) continue;
    for (const std::string& pieces : entry->second.pieces) {
      std::string line = pieces + " @" + phrase_label(phrase);
      // Compared with all lines so far, so an enrolled text that equals an own line, or that
      // repeats, is added once.
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
  }
  return join(lines, "\n");
}

std::vector<std::string> keyword_file_labels(std::string_view text) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  // The <= lets the text after the last newline be read; empty text gives one empty line and no
  // label.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The last "@" is used: "@x@ two_words" yields "two words".
    if (const std::size_t at = line.rfind('@'); at != std::string_view::npos) {
      std::string label(trim_unicode_space(line.substr(at + 1)));
      std::replace(label.begin(), label.end(), '_', ' ');
      labels.push_back(std::move(label));
    }
    start = end + 1;
  }
  return labels;
}

}  // namespace morvel::wake
