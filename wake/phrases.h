// Wake phrases: whether a phrase can be used, its normalised form, and the
// keyword lines the spotter listens for (each a run of pieces, " @" and the
// phrase's label), built-in phrases widened by their known mis-hearings and
// enrolled phrases by the pieces recorded when they were enrolled.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/voice/records.h"
#include "wake/bpe.h"

namespace morvel::wake {

// Why a phrase is refused, in the order the rules look.
enum class PhraseProblem { TooShort = 0, TooLong = 1, NotWords = 2, Common = 3 };

// "too-short", "too-long", "not-words", "common".
std::string_view phrase_problem_text(PhraseProblem problem);

// The two phrases the product ships with.
inline constexpr std::string_view kHeyMorvel = "hey morvel";
inline constexpr std::string_view kHeyTamwy = "hey tamwy";

// The enrolled phrases, by their normalised text.
using EnrolmentSet = std::map<std::string, agent::Enrolled>;

// White-space runs to one space, none at the ends, full lower-casing.
std::string normalise_phrase(std::string_view text);

// The normalised phrase, or why it cannot be a wake phrase.
std::variant<std::string, PhraseProblem> validate_phrase(std::string_view text);

// Syllables by the spelling rules of the phrase check (at least 1 a word).
int count_syllables(std::string_view word);

// The label a keyword line carries: the phrase with "_" for every space.
std::string phrase_label(std::string_view phrase);

// One line per spelling of the phrase, the ones only the second check uses
// left out when it is off.
std::vector<std::string> phrase_keyword_lines(std::string_view phrase, const PieceModel& model, bool guarded);

// The lines of every phrase, then each enrolled piece text of the phrases
// as a line of its own unless the same line is already there; joined by
// "\n".
std::string keyword_text(const std::vector<std::string>& phrases, const PieceModel& model,
                         const EnrolmentSet& enrolment, bool guarded);

// The labels of a keyword file's lines: for each line with an "@", the text
// after its last "@", trimmed, with spaces for underscores.
std::vector<std::string> keyword_file_labels(std::string_view text);

}  // namespace morvel::wake
