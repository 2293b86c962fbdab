// Names the person types (memories, tags, remembered queries, saved searches)
// are compared and limited by their words and characters, not their bytes:
// white space is Unicode's, lengths are counted in code points, and a tag's
// matching key uses full Unicode lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct sqlite3;

namespace morvel::db {

// The words of `text` (split at runs of white space) joined by single spaces;
// leading and trailing white space goes. Empty when there is no word.
std::string join_words(std::string_view text);

// Whether `text` holds a NUL character: the index reads a text or a pattern
// only up to it, so a name holding one would match as a shorter one.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// `text` without white space at either end; inner white space stays.
std::string_view trim_white(std::string_view text);

// The number of code points in `text` (an ill-formed byte counts as one).
size_t char_count(std::string_view text);

// Full Unicode lower-casing, language-neutral (so one upper-case letter may
// become several, and a final sigma becomes ς).
std::string lower_case(std::string_view text);

// Adds the SQL function lower_case(x) to a connection: `lower_case` of x's
// text, NULL for NULL. SQLite's own lower() folds ASCII letters only, so a
// name compared with a person's lower-cased words goes through this one.
// Answers SQLite's result code.
int add_lower_case_function(sqlite3* db);

}  // namespace morvel::db
