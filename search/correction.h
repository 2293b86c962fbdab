// Spelling correction for the words of a query that the library does not
// know: each such word is replaced by the nearest word of the recognised
// text's vocabulary, the tags or the text model's known words.
//
//   MORVEL_TRY(Correction c, correct_spelling(conn, tower, {"recieve"}));
//   // c.words {"receive"}, c.changed true
//
// Only words of five or more letters with no spelling variant, unknown to the
// tokenizer and found nowhere in the index, are looked at; a replacement is at
// most one edit away (two from eight letters), a swap of neighbours counting one.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "search/text_tower.h"

namespace morvel::search {

struct Correction {
  std::vector<std::string> words;  // each word, or its replacement
  bool changed = false;            // at least one word was replaced
};

// `words` are lower-cased. Reads the index only; a database error ends it.
Result<Correction> correct_spelling(db::Connection& conn, const TextTower& tower, std::span<const std::string> words);

// The optimal string alignment distance between two texts, counted in
// characters; anything above `max` is reported as max + 1.
size_t alignment_distance(std::u32string_view a, std::u32string_view b, size_t max);

}  // namespace morvel::search
