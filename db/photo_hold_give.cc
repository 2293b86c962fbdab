// Giving what photos that left held to the photos that arrived with their
// content (db/photo_hold.h).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/person_data.h"
#include "db/photo_hold.h"
#include "db/photo_set.h"
#include "db/rows.h"
#include "db/tags.h"

namespace morvel::db {
namespace {

// One held photo's data, given to the photo that takes it.
Result<void> give_back(Connection& conn, int64_t hold_id, int64_t photo_id) {
  const SqlValue pair[] = {hold_id, photo_id};
  {
    MORVEL_TRY(auto names, conn.prepare("SELECT name FROM photo_hold_tag WHERE hold_id = ?1"));
    names.bind(1, hold_id);
    MORVEL_TRY(std::vector<std::string> tags, collect_rows(names, [](const Row& r) { return r.text(0); }));
    for (const std::string& name : tags) {
      MORVEL_TRY(std::optional<int64_t> tag, tag_id_for(conn, name));
      if (!tag) continue;
      const SqlValue tagged[] = {photo_id, *tag};
      MORVEL_TRY_VOID(conn.execute("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (?1, ?2, 0) "
                                   "ON CONFLICT (photo_id, tag_id) DO UPDATE SET source = 0",
                                   tagged));
    }
  }
  MORVEL_TRY_VOID(conn.execute("INSERT OR IGNORE INTO collection_photo (collection_id, photo_id, added_at, position) "
                               "SELECT collection_id, ?2, added_at, position FROM photo_hold_memory "
                               "WHERE hold_id = ?1",
                               pair));
  MORVEL_TRY(auto faced_at,
             conn.query_int64("SELECT faced_at FROM photo_hold WHERE id = ?1", std::span<const SqlValue>(pair, 1)));
  if (faced_at) {
    // The same content has the same faces: they come back as they were,
    // each in its group and refused the groups it was refused.
    const SqlValue photo[] = {photo_id};
    MORVEL_TRY_VOID(conn.execute("DELETE FROM photo_face WHERE photo_id = ?1", photo));
    MORVEL_TRY(auto faces, conn.prepare("SELECT id FROM photo_hold_face WHERE hold_id = ?1 ORDER BY id"));
    faces.bind(1, hold_id);
    MORVEL_TRY(std::vector<int64_t> held_faces, collect_rows(faces, [](const Row& r) { return r.int64(0); }));
    for (int64_t held : held_faces) {
      const SqlValue copy[] = {held, photo_id};
      MORVEL_TRY(auto face, conn.query_int64("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, "
                                             "scale, group_id, model, source_width, source_height) SELECT ?2, x, y, "
                                             "width, height, score, codes, scale, group_id, model, source_width, "
                                             "source_height FROM photo_hold_face WHERE id = ?1 RETURNING id",
                                             copy));
      const SqlValue refusals[] = {held, *face};
      MORVEL_TRY_VOID(conn.execute("INSERT INTO face_rejected (face_id, group_id) "
                                   "SELECT ?2, group_id FROM photo_hold_face_rejected WHERE face_id = ?1",
                                   refusals));
    }
    const SqlValue searched[] = {photo_id, *faced_at};
    MORVEL_TRY_VOID(conn.execute("UPDATE photo SET faced_at = ?2 WHERE id = ?1", searched));
    MORVEL_TRY_VOID(conn.execute("DELETE FROM scan_error WHERE photo_id = ?1 AND pass = 'faces'", photo));
  }
  return conn.execute("DELETE FROM photo_hold WHERE id = ?1", std::span<const SqlValue>(pair, 1));
}

// A photo's data held since it left.
struct Held {
  int64_t id = 0;
  std::optional<std::vector<uint8_t>> hash;  // nothing when its changed file was not read again
  std::optional<std::vector<uint8_t>> picture;
  std::optional<std::string> name;  // with its size and time: nothing in a hold from before they were kept
  std::optional<int64_t> size_bytes, mtime_ns;
  int64_t held_at = 0;
  std::optional<int64_t> data_at;  // when the person last changed its tags or memory places
};

// The photos still to be read (outside folders away, not failed), by size
// and by name. One whose file is gone from its place (a drive taken out
// before it was read: the pass leaves it to the walk, which keeps it until
// the drive is back) cannot be the photo that came with a move.
class Unread {
 public:
  static Result<Unread> gather(Connection& conn, std::span<const int64_t> folders_away) {
    MORVEL_TRY(auto stmt, conn.prepare("SELECT p.size_bytes, p.name, p.first_seen_at, p.id FROM photo p "
                                       "INDEXED BY photo_todo_index JOIN folder f ON f.id = p.folder_id "
                                       "WHERE p.indexed_at IS NULL AND p.hash IS NULL AND f.removed_at IS NULL "
                                       "AND p.folder_id NOT IN (SELECT value FROM json_each(?1)) "
                                       "AND NOT EXISTS (SELECT 1 FROM scan_error e WHERE e.photo_id = p.id "
                                       "AND e.pass = 'index')"));
    stmt.bind(1, json_ids(folders_away));
    Unread u;
    MORVEL_TRY(u.path_of_, conn.prepare("SELECT path FROM photo WHERE id = ?1"));
    MORVEL_TRY_VOID(for_each_row(stmt, [&u](const Row& r) -> Result<void> {
      MORVEL_TRY(int64_t size, r.int64(0));
      MORVEL_TRY(std::string name, r.text(1));
      MORVEL_TRY(int64_t first_seen, r.int64(2));
      MORVEL_TRY(int64_t id, r.int64(3));
      const size_t photo = u.photos_.size();
      u.photos_.push_back({first_seen, id, std::nullopt});
      u.by_size_[size].push_back(photo);
      u.by_name_[std::move(name)].push_back(photo);
      return {};
    }));
    return u;
  }

  // Whether a photo still to be read, of the size or the name of `h`, was
  // first seen since a day before `h` was held and is still there to be
  // read: it may be the photo that came with the move.
  Result<bool> may_take(const Held& h) {
    const int64_t since = h.held_at - kHoldSeconds;
    if (h.size_bytes) {
      MORVEL_TRY(bool to_come, any_to_come(by_size_, *h.size_bytes, since));
      if (to_come) return true;
    }
    if (!h.name) return false;
    return any_to_come(by_name_, *h.name, since);
  }

 private:
  struct Photo {
    int64_t first_seen = 0;
    int64_t id = 0;
    std::optional<bool> there;  // looked at once, when first asked
  };

  template <typename Key>
  Result<bool> any_to_come(const std::unordered_map<Key, std::vector<size_t>>& by, const Key& key, int64_t since) {
    const auto found = by.find(key);
    if (found == by.end()) return false;
    for (size_t i : found->second) {
      Photo& p = photos_[i];
      if (p.first_seen < since) continue;
      if (!p.there) {
        path_of_.bind(1, p.id);
        MORVEL_TRY(std::optional<std::string> path, first_row(path_of_, [](const Row& r) { return r.text(0); }));
        MORVEL_TRY_VOID(path_of_.reset());
        struct stat st {};
        p.there = path && (::lstat(path->c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR));
      }
      if (*p.there) return true;
    }
    return false;
  }

  std::vector<Photo> photos_;
  Statement path_of_;
  std::unordered_map<int64_t, std::vector<size_t>> by_size_;
  std::unordered_map<std::string, std::vector<size_t>> by_name_;
};

// Which photo takes a hold. One of its content (its hash, or its picture
// under its name, or, for a photo whose changed file was not read again,
// its file's name, size and time) that came no more than a day before it
// was held, lies in a library folder in use, was read, carries none of the
// person's own data, and whose tags and memory places the person did not
// change since they last changed the held photo's (what they took off a
// copy stays off). Of several, the one that arrived last: the photo that
// came with a move, not a copy that was there before; of those that
// arrived together, the one whose path sorts first. While a photo that may
// be the one that came with the move waits to be read, nothing is given.
class Takers {
 public:
  static Result<Takers> prepare(Connection& conn, std::span<const int64_t> folders_away) {
    Takers t;
    MORVEL_TRY(t.unread_, Unread::gather(conn, folders_away));
    MORVEL_TRY(t.candidates_, conn.prepare(
                                  "SELECT p.id FROM photo p JOIN folder f ON f.id = p.folder_id "
                                  "WHERE (p.hash = ?1 OR (p.picture_hash = ?2 AND p.name = ?9) "
                                  "OR (p.size_bytes = ?3 AND p.mtime_ns = ?4 AND p.name = ?5)) "
                                  "AND p.hash IS NOT NULL AND f.removed_at IS NULL AND p.first_seen_at >= ?6 - ?7 "
                                  "AND NOT " + carries_own_data("p.id") +
                                  " AND (p.person_data_at IS NULL OR p.person_data_at < ?8) "
                                  "ORDER BY p.first_seen_at DESC, p.path"));
    return t;
  }

  // The photo that takes `h`, none of `taken`; nothing for now.
  Result<std::optional<int64_t>> taker(const Held& h, const std::set<int64_t>& taken) {
    MORVEL_TRY(bool may_come, unread_.may_take(h));
    if (may_come) return std::optional<int64_t>();
    // The file's name, size and time stand for its content only while its
    // hash is not known: a photo read since is known by its hash.
    const bool by_file = !h.hash;
    candidates_.bind(1, h.hash).bind(2, h.picture);
    candidates_.bind(3, by_file ? h.size_bytes : std::nullopt).bind(4, by_file ? h.mtime_ns : std::nullopt);
    candidates_.bind(5, by_file ? h.name : std::nullopt);
    candidates_.bind(6, h.held_at).bind(7, kHoldSeconds).bind(8, h.data_at).bind(9, h.name);
    MORVEL_TRY(auto photos, collect_rows(candidates_, [](const Row& r) { return r.int64(0); }));
    MORVEL_TRY_VOID(candidates_.reset());
    for (int64_t photo : photos)
      if (!taken.contains(photo)) return std::optional<int64_t>(photo);
    return std::optional<int64_t>();
  }

 private:
  Unread unread_;
  Statement candidates_;
};

}  // namespace

Result<int64_t> give_back_held_person_data(Connection& conn, int64_t now, std::span<const int64_t> folders_away) {
  MORVEL_TRY(auto oldest, conn.query_int64("SELECT min(held_at) FROM photo_hold"));
  if (!oldest) return 0;
  const SqlValue expired[] = {now - kHoldSeconds};
  if (*oldest < now - kHoldSeconds) {
    MORVEL_TRY_VOID(conn.execute("DELETE FROM photo_hold WHERE held_at < ?1", expired));
  }

  MORVEL_TRY(auto tx, Transaction::begin(conn));
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, hash, picture_hash, name, size_bytes, mtime_ns, held_at, data_at "
                                     "FROM photo_hold ORDER BY id"));
  MORVEL_TRY(auto holds, collect_rows(stmt, [](const Row& r) -> Result<Held> {
    Held h;
    MORVEL_TRY(h.id, r.int64(0));
    MORVEL_TRY(h.hash, r.opt_blob(1));
    MORVEL_TRY(h.picture, r.opt_blob(2));
    MORVEL_TRY(h.name, r.opt_text(3));
    MORVEL_TRY(h.size_bytes, r.opt_int64(4));
    MORVEL_TRY(h.mtime_ns, r.opt_int64(5));
    MORVEL_TRY(h.held_at, r.int64(6));
    MORVEL_TRY(h.data_at, r.opt_int64(7));
    return h;
  }));
  MORVEL_TRY(Takers takers, Takers::prepare(conn, folders_away));
  int64_t given = 0;
  std::set<int64_t> taken;
  for (const Held& h : holds) {
    MORVEL_TRY(std::optional<int64_t> photo, takers.taker(h, taken));
    if (!photo) continue;
    MORVEL_TRY_VOID(give_back(conn, h.id, *photo));
    taken.insert(*photo);
    ++given;
  }
  MORVEL_TRY_VOID(tx.commit());
  return given;
}

}  // namespace morvel::db
