/*
 * Index helpers for recognised text and folder walks. These include building a quoted FTS5 MATCH
 * string from groups of alternative terms and listing vocabulary terms through a half-open string
 * range. They also read and delete a photo's text and derive a walk generation from the largest
 * counter in the library. The two retire functions differ only in the row filter they pass to
 * retire_photos: one uses the folder and a stamp older than the generation, the other adds a path
 * at or below a folder.
 */
#include "db/text.h"

#include "core/utf8.h"
#include "db/photo_hold.h"
#include "db/rows.h"
#include "db/walk_rows.h"

namespace morvel::db {
namespace {

// Unicode scalar values: nothing above U+10FFFF and no surrogate in U+D800–U+DFFF.
bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace

// Removes double quotes from each term and drops terms that end up empty. A single surviving term
// stays bare, several are OR-ed inside parentheses, and groups are AND-ed. Example:
// {{"colour","color"},{"menu"}} gives ("colour" OR "color") AND "menu". A group with nothing left
// is skipped entirely.
std::string fts_match_query(const TermGroups& groups) {
  std::string out;
  for (const auto& group : groups) {
    std::vector<std::string> quoted;
    for (const auto& term : group) {
      std::string bare;
      for (char ch : term)
        if (ch != '"') bare += ch;
      if (!bare.empty()) quoted.push_back('"' + bare + '"');
    }
    if (quoted.empty()) continue;
    std::string part;
    if (quoted.size() == 1) {
      part = quoted.front();
    } else {
      part = "(";
      for (size_t i = 0; i < quoted.size(); ++i) part += (i ? " OR " : "") + quoted[i];
      part += ")";
    }
    if (!out.empty()) out += " AND ";
    out += part;
  }
  return out;
}

Result<std::vector<VocabularyEntry>> vocabulary_with_prefix(Connection& conn, char32_t letter) {
  // A letter that is no scalar value has no UTF-8 form; such a prefix begins no term.
  if (!is_scalar(letter)) return std::vector<VocabularyEntry>{};
  // The prefix becomes the half-open range [letter, next code point). UTF-8 byte order matches
  // code point order, so 'b' gives ["b", "c") and excludes "c" and "cat".
  std::string lower;
  append_utf8(lower, letter);
  std::string upper;
  // letter+1 is not a scalar for U+D7FF (it lands on a surrogate) and for U+10FFFF. Then the upper
  // bound is the letter followed by U+10FFFF.
  if (is_scalar(letter + 1)) {
    append_utf8(upper, letter + 1);
  } else {
    upper = lower;
    append_utf8(upper, 0x10FFFF);
  }
  MORVEL_TRY(auto stmt, conn.prepare("SELECT term, doc FROM photo_text_vocab WHERE term >= ?1 AND term < ?2"));
  stmt.bind(1, std::string_view(lower)).bind(2, std::string_view(upper));
  return collect_rows(stmt, [](const Row& r) -> Result<VocabularyEntry> {
    MORVEL_TRY(std::string term, r.text(0));
    MORVEL_TRY(int64_t docs, r.int64(1));
    return VocabularyEntry{std::move(term), docs};
  });
}

Result<std::optional<std::string>> read_photo_text(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT text FROM photo_text WHERE photo_id = ?1"));
  stmt.bind(1, photo_id);
  // No row gives an empty optional rather than an error.
  return first_row(stmt, [](const Row& r) { return r.text(0); });
}

Result<void> delete_photo_text(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM photo_text WHERE photo_id = ?1"));
  stmt.bind(1, photo_id);
  return stmt.run();
}

Result<int64_t> folder_walk_gen(Connection& conn, int64_t folder_id) {
  // The outer SELECT yields a row only when the folder exists, and the scalar subquery then gives
  // the largest walk_gen of every folder. Example: folders with counters 7 and 2 both get 8.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT (SELECT max(walk_gen) FROM folder) FROM folder WHERE id = ?1"));
  stmt.bind(1, folder_id);
  MORVEL_TRY(auto gen, first_row(stmt, [](const Row& r) { return r.int64(0); }));
  if (!gen) return fail("Query returned no rows");
  return *gen + 1;
}

Result<int64_t> retire_unseen_photos(Connection& conn, int64_t folder_id, const std::filesystem::path& path,
                                     int64_t generation, int64_t now) {
  // The path is converted to UTF-8 lossily. The test shows a path holding byte 0xE9 matching a
  // stored path that has U+FFFD in its place.
  const auto params = unstamped_at_or_below(folder_id, generation, morvel::utf8_lossy(path.native()));
  return retire_photos(conn, {kUnstampedAtOrBelow, params}, generation, now);
}

Result<int64_t> retire_unwalked_photos(Connection& conn, int64_t folder_id, int64_t generation, int64_t now) {
  const SqlValue params[] = {folder_id, generation};
  // Only stamps strictly below the generation are retired; rows stamped by this walk or later
  // stay, and so do other folders' rows whatever their path.
  return retire_photos(conn, {"folder_id = ?1 AND last_walk < ?2", params}, generation, now);
}

Result<void> store_walk_gen(Connection& conn, int64_t folder_id, int64_t generation) {
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE folder SET walk_gen = ?2 WHERE id = ?1"));
  stmt.bind(1, folder_id).bind(2, generation);
  return stmt.run();
}

}  // namespace morvel::db
