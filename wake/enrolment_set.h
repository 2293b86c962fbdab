// Reading the enrolled phrases the agent hands over with --enrolment: one
// JSON object from normalised phrase to {"pieces": [...], "spellings":
// [...]} (or the two lists as a two-element array). A member given twice in
// one record is an error; a phrase given twice keeps its later record. An
// error reads like the agent's own record readers, with the place it was
// found: "missing field `spellings` at line 1 column 30".
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "wake/phrases.h"

namespace morvel::wake {

// Nothing gives the empty set.
Result<EnrolmentSet> parse_enrolment(std::optional<std::string_view> text);

}  // namespace morvel::wake
