#include "db/folders.h"

#include <algorithm>

#include "core/paths.h"
#include "db/lib.h"
#include "db/rows.h"
#include "db/walk_rows.h"

namespace morvel::db {
namespace {

// Paths are stored as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char c = byte(i);
    size_t len = 0;
    uint32_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Each maximal ill-formed prefix becomes one replacement character.
    size_t k = 1;
    for (; k < len && i + k < bytes.size(); ++k) {
      unsigned char b = byte(i + k);
      uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) out.append(bytes, i, len);
    else out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

// A folder row, in the library or being removed.
struct FolderPath {
  int64_t id = 0;
  std::string path;
  bool in_library = false;  // not being removed
};

Result<std::vector<FolderPath>> folder_paths(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, path, removed_at IS NULL FROM folder"));
  return collect_rows(stmt, [](const Row& r) -> Result<FolderPath> {
    FolderPath f;
    MORVEL_TRY(f.id, r.int64(0));
    MORVEL_TRY(f.path, r.text(1));
    MORVEL_TRY(int64_t in_library, r.int64(2));
    f.in_library = in_library != 0;
    return f;
  });
}

// Files the photos of folder `from` that lie below `to`'s path under `to`.
Result<int64_t> refile_below(Connection& conn, int64_t from, const FolderPath& to) {
  const PathsBelow below = paths_below(to.path);
  const SqlValue params[] = {to.id, from, below.from, below.to};
  // By path alone ("+" keeps SQLite off the folder's index, which holds
  // every photo of the outer folder).
  MORVEL_TRY_VOID(conn.execute("UPDATE photo SET folder_id = ?1 WHERE +folder_id = ?2 AND path >= ?3 AND path < ?4",
                               params));
  return conn.changes();
}

// Orders the folders by depth, shallowest first.
void by_depth(std::vector<FolderPath>& folders) {
  std::ranges::stable_sort(folders, {}, [](const FolderPath& f) { return path_depth(f.path); });
}

}  // namespace

Result<int64_t> claim_nested_photos(Connection& conn, int64_t id) {
  MORVEL_TRY(auto all, folder_paths(conn));
  auto self = std::ranges::find(all, id, &FolderPath::id);
  if (self == all.end()) return 0;
  // The folder, then the library folders inside it, shallowest first: each
  // takes from the folders containing it (also one being removed, whose
  // photos would go with it), so the deepest ends up holding.
  std::vector<FolderPath> takers;
  for (const FolderPath& f : all)
    if (f.in_library && (f.id == id || strictly_below(f.path, self->path))) takers.push_back(f);
  by_depth(takers);
  MORVEL_TRY(auto tx, Transaction::begin(conn, true));
  int64_t moved = 0;
  for (const FolderPath& to : takers) {
    for (const FolderPath& from : all) {
      if (!strictly_below(to.path, from.path)) continue;
      MORVEL_TRY(int64_t n, refile_below(conn, from.id, to));
      moved += n;
    }
  }
  MORVEL_TRY_VOID(tx.commit());
  return moved;
}

Result<int64_t> add_folder(Connection& conn, const std::filesystem::path& path) {
  std::string text = path_text(path);
  const SqlValue params[] = {text, unix_now()};
  auto added = conn.execute(
      "INSERT INTO folder (path, added_at) VALUES (?1, ?2) "
      "ON CONFLICT (path) DO UPDATE SET removed_at = NULL, added_at = ?2",
      params);
  if (!added) return fail_with(std::move(added.error()), "adding folder " + text);
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id FROM folder WHERE path = ?1"));
  stmt.bind(1, text);
  MORVEL_TRY(auto id, first_row(stmt, [](const Row& r) { return r.int64(0); }));
  if (!id) return fail("Query returned no rows");
  return *id;
}

Result<bool> remove_folder(Connection& conn, int64_t id) {
  MORVEL_TRY(auto tx, Transaction::begin(conn, true));
  const SqlValue params[] = {id, unix_now()};
  MORVEL_TRY_VOID(conn.execute("UPDATE folder SET removed_at = ?2 WHERE id = ?1 AND removed_at IS NULL", params));
  if (conn.changes() == 0) return false;
  MORVEL_TRY(auto all, folder_paths(conn));
  auto removed = std::ranges::find(all, id, &FolderPath::id);
  std::vector<FolderPath> keepers;
  for (const FolderPath& f : all)
    if (f.in_library && (strictly_below(removed->path, f.path) || strictly_below(f.path, removed->path)))
      keepers.push_back(f);
  // Deepest first: a photo below two of them goes to the inner one.
  by_depth(keepers);
  for (auto it = keepers.rbegin(); it != keepers.rend(); ++it) MORVEL_TRY_VOID(refile_below(conn, id, *it));
  MORVEL_TRY_VOID(tx.commit());
  return true;
}

Result<bool> folder_known(Connection& conn, int64_t id) {
  const SqlValue params[] = {id};
  MORVEL_TRY(auto found, conn.query_int64("SELECT 1 FROM folder WHERE id = ?1", params));
  return found.has_value();
}

Result<std::vector<FolderRow>> list_folders(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, path, added_at FROM folder WHERE removed_at IS NULL ORDER BY path"));
  return collect_rows(stmt, [](const Row& r) -> Result<FolderRow> {
    FolderRow f;
    MORVEL_TRY(f.id, r.int64(0));
    MORVEL_TRY(f.path, r.text(1));
    MORVEL_TRY(f.added_at, r.int64(2));
    return f;
  });
}

Result<std::vector<RemovedFolderRow>> removed_folders(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT f.id, f.path, f.added_at, (SELECT count(*) FROM photo p WHERE p.folder_id = f.id) "
                            "FROM folder f WHERE f.removed_at IS NOT NULL ORDER BY f.path"));
  return collect_rows(stmt, [](const Row& r) -> Result<RemovedFolderRow> {
    RemovedFolderRow f;
    MORVEL_TRY(f.id, r.int64(0));
    MORVEL_TRY(f.path, r.text(1));
    MORVEL_TRY(f.added_at, r.int64(2));
    MORVEL_TRY(f.photos, r.int64(3));
    return f;
  });
}

Result<std::map<int64_t, int64_t>> photo_counts_by_folder(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT folder_id, count(*) FROM photo GROUP BY folder_id"));
  std::map<int64_t, int64_t> out;
  MORVEL_TRY_VOID(for_each_row(stmt, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(int64_t folder, r.int64(0));
    MORVEL_TRY(int64_t count, r.int64(1));
    out[folder] = count;
    return {};
  }));
  return out;
}

namespace {

// The nine counts, in LibraryTotals' order.
Result<LibraryTotals> read_totals(const Row& r) {
  LibraryTotals t;
  MORVEL_TRY(t.photos, r.int64(0));
  MORVEL_TRY(t.not_indexed, r.int64(1));
  MORVEL_TRY(t.not_texted, r.int64(2));
  MORVEL_TRY(t.not_faced, r.int64(3));
  MORVEL_TRY(t.not_embedded, r.int64(4));
  MORVEL_TRY(t.failed, r.int64(5));
  MORVEL_TRY(t.index_given_up, r.int64(6));
  MORVEL_TRY(t.text_given_up, r.int64(7));
  MORVEL_TRY(t.faces_given_up, r.int64(8));
  return t;
}

}  // namespace

Result<LibraryTotals> library_totals(Connection& conn) {
  // Each "not yet" count walks its work-queue index, which holds exactly the
  // photos it counts. With statistics the planner does not see that these
  // partial indexes answer the count alone (it treats them as needing a row
  // read per entry) and, once a queue holds most photos, walks the whole photo
  // table instead: on a library without the text or embedding models that is
  // every status, and about seven times the pages. Naming the index keeps the
  // walk to the queue's own pages and gives the same counts.
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT (SELECT count(*) FROM photo),"
                            " (SELECT count(*) FROM photo INDEXED BY photo_todo_index WHERE indexed_at IS NULL),"
                            " (SELECT count(*) FROM photo INDEXED BY photo_todo_text WHERE texted_at IS NULL),"
                            " (SELECT count(*) FROM photo INDEXED BY photo_todo_faces WHERE faced_at IS NULL),"
                            " (SELECT count(*) FROM photo INDEXED BY photo_todo_embed WHERE embedded_at IS NULL),"
                            " (SELECT count(DISTINCT photo_id) FROM scan_error),"
                            // Walked from the failures, which are few, to their photos.
                            " (SELECT count(*) FROM scan_error e JOIN photo p ON p.id = e.photo_id"
                            "   WHERE e.pass = 'index' AND p.indexed_at IS NULL),"
                            " (SELECT count(DISTINCT e.photo_id) FROM scan_error e JOIN photo p ON p.id = e.photo_id"
                            "   WHERE p.texted_at IS NULL"
                            "     AND (e.pass = 'text' OR (e.pass = 'index' AND p.indexed_at IS NULL))),"
                            " (SELECT count(DISTINCT e.photo_id) FROM scan_error e JOIN photo p ON p.id = e.photo_id"
                            "   WHERE p.faced_at IS NULL"
                            "     AND (e.pass = 'faces' OR (e.pass = 'index' AND p.indexed_at IS NULL)))"));
  MORVEL_TRY(auto totals, first_row(stmt, read_totals));
  if (!totals) return fail("Query returned no rows");
  // The photos of folders being removed are left out, as from every other
  // read of a client. Counted apart, through the folder's own photos, so the
  // counts above keep walking their queues' indexes alone.
  MORVEL_TRY(auto removing, conn.prepare(
                                "SELECT count(*), coalesce(sum(p.indexed_at IS NULL), 0), coalesce(sum(p.texted_at IS NULL), 0),"
                                " coalesce(sum(p.faced_at IS NULL), 0), coalesce(sum(p.embedded_at IS NULL), 0),"
                                " coalesce(sum(EXISTS (SELECT 1 FROM scan_error e WHERE e.photo_id = p.id)), 0),"
                                " coalesce(sum(p.indexed_at IS NULL AND EXISTS (SELECT 1 FROM scan_error e"
                                "   WHERE e.photo_id = p.id AND e.pass = 'index')), 0),"
                                " coalesce(sum(p.texted_at IS NULL AND EXISTS (SELECT 1 FROM scan_error e WHERE e.photo_id = p.id"
                                "   AND (e.pass = 'text' OR (e.pass = 'index' AND p.indexed_at IS NULL)))), 0),"
                                " coalesce(sum(p.faced_at IS NULL AND EXISTS (SELECT 1 FROM scan_error e WHERE e.photo_id = p.id"
                                "   AND (e.pass = 'faces' OR (e.pass = 'index' AND p.indexed_at IS NULL)))), 0)"
                                " FROM folder f JOIN photo p ON p.folder_id = f.id WHERE f.removed_at IS NOT NULL"));
  MORVEL_TRY(auto hidden, first_row(removing, read_totals));
  if (!hidden) return *totals;
  LibraryTotals shown = *totals;
  shown.photos -= hidden->photos;
  shown.not_indexed -= hidden->not_indexed;
  shown.not_texted -= hidden->not_texted;
  shown.not_faced -= hidden->not_faced;
  shown.not_embedded -= hidden->not_embedded;
  shown.failed -= hidden->failed;
  shown.index_given_up -= hidden->index_given_up;
  shown.text_given_up -= hidden->text_given_up;
  shown.faces_given_up -= hidden->faces_given_up;
  return shown;
}

}  // namespace morvel::db
