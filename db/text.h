// Recognised text and walk generations in the index: the full-text MATCH
// expression for a search, the vocabulary used for spelling correction, a
// photo's text, the generation a folder walk claims and the retiring of the
// photos a walk no longer saw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// Groups of alternative terms (spelling variants of one word); every group must
// match.
using TermGroups = std::vector<std::vector<std::string>>;

// The FTS5 MATCH text for the groups: each term quoted (double quotes in it
// removed, so nothing the person typed acts as an FTS5 operator), alternatives
// joined by OR inside parentheses, groups joined by AND. Empty when nothing
// is left.
std::string fts_match_query(const TermGroups& groups);

// One term of the recognised text's vocabulary and how many photos hold it.
struct VocabularyEntry {
  std::string term;
  int64_t doc = 0;
};

// Every vocabulary term that begins with `letter`, in the vocabulary's order.
Result<std::vector<VocabularyEntry>> vocabulary_with_prefix(Connection& conn, char32_t letter);

Result<std::optional<std::string>> read_photo_text(Connection& conn, int64_t photo_id);
Result<void> delete_photo_text(Connection& conn, int64_t photo_id);

// The generation a new walk of the folder uses: one more than the largest
// counter of any folder of the library. The walk stores it only once it has
// finished, so an interrupted walk claims the same generation again. One
// counter for the library, because library folders may nest: a row stamped by
// the outer folder's walk must not carry a stamp the inner folder's own
// counter has not reached yet, or it would outlive its file. An unknown
// folder is "Query returned no rows".
Result<int64_t> folder_walk_gen(Connection& conn, int64_t folder_id);

// Deletes the folder's photos that the walk of `generation` did not stamp,
// holding what the person gave them from `now` (db/photo_hold.h); answers
// how many.
Result<int64_t> retire_unwalked_photos(Connection& conn, int64_t folder_id, int64_t generation, int64_t now);

// Records that the folder's walk of `generation` finished.
Result<void> store_walk_gen(Connection& conn, int64_t folder_id, int64_t generation);

// Deletes the folder's photos that the walk of `generation` did not stamp and
// whose path is `path` or lies below it as a folder, holding what the person
// gave them from `now`; answers how many.
Result<int64_t> retire_unseen_photos(Connection& conn, int64_t folder_id, const std::filesystem::path& path,
                                     int64_t generation, int64_t now);

}  // namespace morvel::db
