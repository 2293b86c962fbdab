/*
 * Stores tags and their links to photos. Each tag row keeps a display name and a fold; the fold is
 * the tag's identity for lookups and removal. photo_tag links a photo to a tag and records a
 * source, which tells the person's own tags apart from ones read from a file. tag_id_for finds or
 * creates a tag by its fold. tag_photo checks the text, then links it as a user tag inside a
 * transaction, and untag_photo removes a user link and drops the tag once nothing links it. The
 * other functions read names, folds and counts back out.
 */
#include "db/tags.h"

#include "db/names.h"
#include "db/photos.h"
#include "db/rows.h"

namespace morvel::db {

// The fold is the trimmed text passed through lower_case, so spellings that differ only in
// surrounding white space and in what lower_case changes share one tag.
std::string tag_fold(std::string_view text) { return lower_case(trim_white(text)); }

// Text that folds to nothing gives an empty optional without touching the table. An existing row
// with the same fold wins and keeps its display name; only a new row takes the trimmed text as its
// name.
Result<std::optional<int64_t>> tag_id_for(Connection& conn, std::string_view text) {
  std::string fold = tag_fold(text);
  if (fold.empty()) return std::optional<int64_t>();
  MORVEL_TRY(auto found, conn.query_int64("SELECT id FROM tag WHERE fold = ?1", std::vector<SqlValue>{fold}));
  if (found) return found;
  MORVEL_TRY(auto stmt, conn.prepare("INSERT INTO tag (name, fold) VALUES (?1, ?2) RETURNING id"));
  stmt.bind(1, trim_white(text)).bind(2, std::string_view(fold));
  MORVEL_TRY(auto id, first_row(stmt, [](const Row& r) { return r.int64(0); }));
  if (!id) return fail("Query returned no rows");
  MORVEL_TRY_VOID(stmt.run());
  return id;
}

// Returns the stored name, which is the existing tag's spelling when the fold already exists. Text
// with no words gives an empty optional. The NUL and length checks run before any transaction is
// opened, so refused text writes nothing.
Result<std::optional<std::string>> tag_photo(Connection& conn, int64_t photo_id, std::string_view text) {
  std::string normal = join_words(text);
  if (normal.empty()) return std::optional<std::string>();
  if (holds_nul(normal)) return fail("a tag holds a NUL character; remove it and tag again");
  if (char_count(normal) > TAG_LIMIT)
    return fail("a tag is at most " + std::to_string(TAG_LIMIT) + " characters");
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // Looked at in the write transaction, so the photo cannot go between the
  // look and the tag.
  MORVEL_TRY(bool shown, photo_shown(conn, photo_id));
  if (!shown) return fail("no such photo");
  MORVEL_TRY(auto tag_id, tag_id_for(conn, normal));
  if (!tag_id) return std::optional<std::string>();  // cannot happen: normal has a word
  {
    // If the photo already has this tag, for example one read from a file, the link becomes a user
    // link instead of a second row.
    MORVEL_TRY(auto stmt, conn.prepare(
                              "INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (?1, ?2, ?3)\n"
                              "    ON CONFLICT (photo_id, tag_id) DO UPDATE SET source = excluded.source"));
    stmt.bind(1, photo_id).bind(2, *tag_id).bind(3, static_cast<int64_t>(TagSource::User));
    MORVEL_TRY_VOID(stmt.run());
  }
  MORVEL_TRY(auto name, conn.query_text("SELECT name FROM tag WHERE id = ?1", std::vector<SqlValue>{*tag_id}));
  MORVEL_TRY_VOID(tx.commit());
  return name;
}

// Only user links are removed, and tags read from files stay. Because a photo and tag pair is
// unique, the count returned is 0 or 1.
Result<int64_t> untag_photo(Connection& conn, int64_t photo_id, std::string_view text) {
  std::string fold = tag_fold(text);
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  int64_t removed = 0;
  {
    MORVEL_TRY(auto stmt, conn.prepare(
                              "DELETE FROM photo_tag\n"
                              "    WHERE photo_id = ?1 AND source = ?2\n"
                              "    AND tag_id = (SELECT id FROM tag WHERE fold = ?3)"));
    stmt.bind(1, photo_id).bind(2, static_cast<int64_t>(TagSource::User)).bind(3, std::string_view(fold));
    MORVEL_TRY_VOID(stmt.run());
    removed = conn.changes();
  }
  {
    // The tag is dropped in the same transaction as the unlink, and only when no photo at all
    // still links it.
    MORVEL_TRY(auto stmt,
               conn.prepare("DELETE FROM tag WHERE fold = ?1 AND id NOT IN (SELECT tag_id FROM photo_tag)"));
    stmt.bind(1, std::string_view(fold));
    MORVEL_TRY_VOID(stmt.run());
  }
  MORVEL_TRY_VOID(tx.commit());
  return removed;
}

Result<int64_t> prune_tags(Connection& conn) {
  MORVEL_TRY_VOID(conn.execute("DELETE FROM tag WHERE id NOT IN (SELECT tag_id FROM photo_tag)"));
  return conn.changes();
}

// Orders by how many photos carry each tag, most first, with ties ordered by fold, and returns at
// most n display names.
Result<std::vector<std::string>> top_tags(Connection& conn, int64_t n) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT t.name FROM tag t JOIN photo_tag pt ON pt.tag_id = t.id\n"
                            "    GROUP BY t.id ORDER BY count(*) DESC, t.fold LIMIT ?1"));
  stmt.bind(1, n);
  return collect_rows(stmt, [](const Row& r) { return r.text(0); });
}

// The LEFT JOIN keeps tags with no photos, and these are counted as 0.
Result<std::vector<std::pair<std::string, int64_t>>> tag_counts(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT t.fold, count(pt.photo_id) FROM tag t\n"
                            "    LEFT JOIN photo_tag pt ON pt.tag_id = t.id\n"
                            "    GROUP BY t.id"));
  return collect_rows(stmt, [](const Row& r) -> Result<std::pair<std::string, int64_t>> {
    MORVEL_TRY(std::string fold, r.text(0));
    MORVEL_TRY(int64_t count, r.int64(1));
    return std::pair{std::move(fold), count};
  });
}

Result<std::vector<TagFold>> tag_folds(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, fold FROM tag ORDER BY id"));
  return collect_rows(stmt, [](const Row& r) -> Result<TagFold> {
    TagFold t;
    MORVEL_TRY(t.id, r.int64(0));
    MORVEL_TRY(t.fold, r.text(1));
    return t;
  });
}

Result<int64_t> tag_photo_count(Connection& conn, int64_t tag_id) {
  MORVEL_TRY(auto count,
             conn.query_int64("SELECT count(*) FROM photo_tag WHERE tag_id = ?1", std::vector<SqlValue>{tag_id}));
  return count.value_or(0);
}

Result<std::vector<PhotoTag>> tags_of_photo(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT t.name, pt.source\n"
                            "    FROM photo_tag pt JOIN tag t ON t.id = pt.tag_id\n"
                            "    WHERE pt.photo_id = ?1\n"
                            "    ORDER BY t.fold"));
  stmt.bind(1, photo_id);
  return collect_rows(stmt, [](const Row& r) -> Result<PhotoTag> {
    MORVEL_TRY(std::string name, r.text(0));
    MORVEL_TRY(int64_t source, r.int64(1));
    // A source of 1 reads as Xmp, and any other value reads as User.
    return PhotoTag{std::move(name), source == 1 ? TagSource::Xmp : TagSource::User};
  });
}

}  // namespace morvel::db
