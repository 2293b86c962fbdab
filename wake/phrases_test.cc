/*
 * Tests the phrase rules and the keyword text. Table tests cover validate_phrase outcomes and
 * syllable counts. Keyword lines are then built with a model whose pieces are single letters,
 * followed by the enrolled-piece merge and the labels read back from keyword text. The expected
 * lines write kWordMark before each word's first letter.
 */
#include "wake/phrases.h"

#include <gtest/gtest.h>

#include <set>

namespace morvel::wake {
namespace {

// Folds the variant into one string, so a table row can expect either a refusal or the accepted
// text.
std::string outcome(std::string_view text) {
  auto checked = validate_phrase(text);
  if (auto* problem = std::get_if<PhraseProblem>(&checked)) return std::string(phrase_problem_text(*problem));
  return "accepted: " + std::get<std::string>(checked);
}

TEST(PhraseCheckTest, Outcomes) {
  // Each row is an input and its outcome; refusals are printed through phrase_problem_text, so the
  // expected texts also test that mapping.
  for (auto [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Hey   MORVEL", "accepted: hey morvel"},       // built in: no syllable rule
           {" hey\ttamwy\n", "accepted: hey tamwy"},
           {"hey mr. x", "not-words"},
           {"hi", "too-short"},
           {"one two three four five six seven", "too-long"},
           {"one two three four five six", "accepted: one two three four five six"},
           {"hey siri", "common"},
           {"Thank You Very Much", "common"},
           {"", "not-words"},
           {"  \t ", "not-words"},
           {"hey buddy", "accepted: hey buddy"},           // e, u, and y after d
           {"come on", "too-short"},                       // "come" loses its silent e
           {"hey café", "not-words"},
           {"hey r2d2 bot", "not-words"},
           {"well-known friend", "not-words"},
           {"hey there friend", "accepted: hey there friend"},
           {"HELLO THERE", "common"},
       })
    EXPECT_EQ(outcome(text), expected) << text;
}

// The expected counts follow count_syllables' rules, not dictionary syllables: "apple" and "eye"
// each give 1.
TEST(PhraseCheckTest, Syllables) {
  for (auto [word, count] : std::vector<std::pair<std::string, int>>{
           {"hey", 1}, {"buddy", 2}, {"come", 1}, {"the", 1}, {"make", 1}, {"apple", 1},
           {"eye", 1}, {"rhyme", 1}, {"bye", 1}, {"yes", 1}, {"rhythm", 1}, {"'", 1},
           {"don't", 1}, {"queue", 1}, {"morvel", 2}, {"tamwy", 2}, {"beautiful", 3}, {"be", 1},
       })
    EXPECT_EQ(count_syllables(word), count) << word;
}

// A vocabulary where every letter is a piece, so that lines are easy to read.
PieceModel letters() {
  PieceModel model;
  // Each letter is a piece both after the word mark, scored -1, and bare, scored -2; the comma
  // operator sets both entries.
  for (char c = 'A'; c <= 'Z'; ++c) model.pieces[std::string(kWordMark) + c] = -1.0f, model.pieces[std::string(1, c)] = -2.0f;
  model.pieces[std::string(kWordMark)] = -5.0f;
  model.longest = 2;
  model.missing_score = -15.0f;
  return model;
}

// The text after the last newline is always pushed, so a text without a newline is a single line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

TEST(KeywordTextTest, BuiltInSpellingsAndEnrolledPieces) {
  const PieceModel model = letters();
  const std::string m(kWordMark);
  EXPECT_EQ(phrase_keyword_lines("hey there friend", model, false),
            std::vector<std::string>{m + "H E Y " + m + "T H E R E " + m + "F R I E N D @hey_there_friend"});

  const std::vector<std::string> plain = lines_of(keyword_text({"hey morvel"}, model, {}, false));
  const std::vector<std::string> guarded = lines_of(keyword_text({"hey morvel"}, model, {}, true));
  // Four unguarded and seven guarded spellings for "hey morvel", and three and four for "hey
  // tamwy", as in the built-in table.
  EXPECT_EQ(plain.size(), 4u);
  EXPECT_EQ(guarded.size(), 7u);
  for (const std::string& line : guarded) EXPECT_TRUE(line.ends_with(" @hey_morvel")) << line;
  // The fifth line is the first guarded-only spelling, labelled with the phrase rather than the
  // spelling.
  EXPECT_EQ(guarded[4], m + "H E Y " + m + "M O R E " + m + "V E L @hey_morvel");
  EXPECT_EQ(lines_of(keyword_text({"hey tamwy"}, model, {}, false)).size(), 3u);
  EXPECT_EQ(lines_of(keyword_text({"hey tamwy"}, model, {}, true)).size(), 4u);

  // Enrolled pieces follow the phrases' own lines, once each; the records of
  // phrases not listened for, and the spellings, are not used.
  EnrolmentSet enrolment;
  // The first piece text equals the phrase's own line and the two "H A Y" texts are equal, so each
  // appears once in the expected result.
  enrolment["hey there friend"] = {.pieces = {m + "H E Y " + m + "T H E R E " + m + "F R I E N D", m + "H A Y",
                                              m + "H A Y"},
                                   .spellings = {"hey their friend"}};
  enrolment["good day sunshine"] = {.pieces = {m + "G O O D"}, .spellings = {}};
  EXPECT_EQ(lines_of(keyword_text({"hey morvel", "hey there friend"}, model, enrolment, false)),
            (std::vector<std::string>{plain[0], plain[1], plain[2], plain[3],
                                      m + "H E Y " + m + "T H E R E " + m + "F R I E N D @hey_there_friend",
                                      m + "H A Y @hey_there_friend"}));
}

TEST(KeywordTextTest, LabelsOfAKeywordFile) {
  // Covers a CRLF ending after a trailing space, a line with no "@", two "@"s, an empty line and a
  // last line without a newline.
  EXPECT_EQ(keyword_file_labels("a b @hey_foo_bar \r\nno label here\n@x@ two_words\t\n\nlast @end"),
            (std::vector<std::string>{"hey foo bar", "two words", "end"}));
  EXPECT_TRUE(keyword_file_labels("").empty());
}

}  // namespace
}  // namespace morvel::wake
