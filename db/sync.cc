#include "db/sync.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/bytes.h"
#include "core/utf8.h"
#include "db/collections.h"
#include "db/history.h"
#include "db/names.h"
#include "db/settings.h"
#include "db/tags.h"

#include "db/rows.h"

namespace morvel::db {

using nlohmann::json;

namespace {

std::optional<std::string> text_field(const json& fields, const char* name) {
  if (!fields.is_object()) return std::nullopt;
  auto it = fields.find(name);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number that fits a signed 64-bit integer; anything else reads as 0.
int64_t integer_field(const json& fields, const char* name) {
  if (!fields.is_object()) return 0;
  auto it = fields.find(name);
  if (it == fields.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

bool is_synced_setting(std::string_view key) {
  return std::find(kSyncedSettingKeys.begin(), kSyncedSettingKeys.end(), key) != kSyncedSettingKeys.end();
}

// Runs `sql` and hands each row to `each` (const Row& -> Result<void>); the
// first failure ends it.
template <typename F>
Result<void> for_each_row_of(Connection& conn, std::string_view sql, F each) {
  MORVEL_TRY(auto stmt, conn.prepare(sql));
  return for_each_row(stmt, each);
}

// The ids of the records each kind sends (a saved search's is public:
// saved_search_record_key). What the library lists and what a record would
// touch must agree on them.
std::string tag_record_key(std::string_view hash, std::string_view fold) {
  return "tag:" + std::string(hash) + ":" + std::string(fold);
}
std::string memory_record_key(std::string_view sync_id) { return "memory:" + std::string(sync_id); }
std::string memory_photo_record_key(std::string_view sync_id, std::string_view hash) {
  return "memory_photo:" + std::string(sync_id) + ":" + std::string(hash);
}
std::string setting_record_key(std::string_view key) { return "setting:" + std::string(key); }

Result<void> append_tags(Connection& conn, LocalRecords& out) {
  return for_each_row_of(conn,
                         "SELECT DISTINCT p.hash, t.fold, t.name FROM photo_tag pt JOIN tag t ON t.id = pt.tag_id "
                         "JOIN photo p ON p.id = pt.photo_id WHERE pt.source = 0 AND p.hash IS NOT NULL",
                         [&](const Row& r) -> Result<void> {
                           MORVEL_TRY(auto hash_bytes, r.blob(0));
                           MORVEL_TRY(std::string fold, r.text(1));
                           MORVEL_TRY(std::string name, r.text(2));
                           std::string hash = hex_encode(hash_bytes);
                           out.push_back({tag_record_key(hash, fold), "tag",
                                          json{{"hash", hash}, {"fold", fold}, {"name", name}}});
                           return {};
                         });
}

Result<void> append_memories(Connection& conn, LocalRecords& out) {
  return for_each_row_of(conn, "SELECT sync_id, name, sort, created_at FROM collection WHERE sync_id IS NOT NULL",
                         [&](const Row& r) -> Result<void> {
                           MORVEL_TRY(std::string id, r.text(0));
                           MORVEL_TRY(std::string name, r.text(1));
                           MORVEL_TRY(std::string sort, r.text(2));
                           MORVEL_TRY(int64_t created_at, r.int64(3));
                           out.push_back({memory_record_key(id), "memory",
                                          json{{"memory", id}, {"name", name}, {"sort", sort}, {"created_at", created_at}}});
                           return {};
                         });
}

Result<void> append_memory_photos(Connection& conn, LocalRecords& out) {
  return for_each_row_of(
      conn,
      "SELECT c.sync_id, p.hash, min(cp.added_at), min(cp.position) FROM collection_photo cp "
      "JOIN collection c ON c.id = cp.collection_id JOIN photo p ON p.id = cp.photo_id "
      "WHERE c.sync_id IS NOT NULL AND p.hash IS NOT NULL GROUP BY c.sync_id, p.hash",
      [&](const Row& r) -> Result<void> {
        MORVEL_TRY(std::string id, r.text(0));
        MORVEL_TRY(auto hash_bytes, r.blob(1));
        MORVEL_TRY(int64_t added_at, r.int64(2));
        MORVEL_TRY(int64_t pos, r.int64(3));
        std::string hash = hex_encode(hash_bytes);
        out.push_back({memory_photo_record_key(id, hash), "memory_photo",
                       json{{"memory", id}, {"hash", hash}, {"added_at", added_at}, {"pos", pos}}});
        return {};
      });
}

Result<void> append_saved_searches(Connection& conn, LocalRecords& out) {
  return for_each_row_of(conn, "SELECT name, query, filter, saved_at FROM saved_search",
                         [&](const Row& r) -> Result<void> {
                           MORVEL_TRY(std::string name, r.text(0));
                           MORVEL_TRY(std::string query, r.text(1));
                           MORVEL_TRY(std::string filter, r.text(2));
                           MORVEL_TRY(int64_t saved_at, r.int64(3));
                           out.push_back({saved_search_record_key(name), "saved_search",
                                          json{{"name", name}, {"query", query}, {"filter", filter}, {"saved_at", saved_at}}});
                           return {};
                         });
}

Result<void> append_settings(Connection& conn, LocalRecords& out) {
  for (std::string_view key : kSyncedSettingKeys) {
    MORVEL_TRY(auto value, get_setting(conn, key));
    if (!value) continue;
    out.push_back({setting_record_key(key), "setting", json{{"key", key}, {"value", *value}}});
  }
  return {};
}

Result<std::optional<int64_t>> memory_by_sync_id(Connection& conn, std::string_view sync_id) {
  return conn.query_int64("SELECT id FROM collection WHERE sync_id = ?1", std::vector<SqlValue>{std::string(sync_id)});
}

// "name (n)" within the memory name limit: a name too long to take the
// number loses characters from its end (and the white space left there), so
// every computer numbers one name alike and every computer can take it.
std::string numbered_name(std::string_view name, uint64_t n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  const size_t room = MEMORY_NAME_LIMIT - std::min(MEMORY_NAME_LIMIT, suffix.size());
  size_t end = 0;
  for (size_t kept = 0; end < name.size() && kept < room; ++kept) end += decode_utf8_at(name, end).length;
  return std::string(trim_white(name.substr(0, end))) + suffix;
}

// The first of "name (2)", "name (3)", ... that is not `contested` (the name
// the clash is about, which the other memory keeps or takes) and that no
// memory other than `owner` (the memory that is to carry it, none for one
// not yet written) holds. The owner's own name does not count as taken, so
// applying the same record again finds the name it was given last time
// instead of moving on to the next. A name numbered at the length limit
// numbers to itself ("x… (2)" loses its own " (2)" to make room for one), so
// without the first condition the owner would keep the contested name.
Result<std::string> first_free_numbered_name(Connection& conn, std::string_view name, std::string_view contested,
                                             std::optional<int64_t> owner) {
  const std::string contested_fold = ascii_lower(contested);
  MORVEL_TRY(auto stmt, conn.prepare("SELECT 1 FROM collection WHERE name = ?1 AND id IS NOT ?2"));
  for (uint64_t n = 2;; ++n) {
    std::string candidate = numbered_name(name, n);
    if (ascii_lower(candidate) == contested_fold) continue;
    MORVEL_TRY_VOID(stmt.reset());
    stmt.bind(1, std::string_view(candidate)).bind(2, owner);
    MORVEL_TRY(bool taken, stmt.step());
    if (!taken) return candidate;
  }
}

// Memory names are unique without regard to ASCII case. Of two memories with
// one name the older (created_at, then sync id) keeps it and the younger gets
// the first free number after its own spelling, so every computer, whichever
// of the two it had first, ends with the same names at once.
// Answers the name the record's memory is to be written under.
Result<std::string> settle_memory_name(Connection& conn, const std::string& name, const std::string& sync_id,
                                       int64_t created_at, std::optional<int64_t> own_id) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, coalesce(sync_id, ''), created_at, name FROM collection "
                                     "WHERE name = ?1 AND coalesce(sync_id, '') <> ?2"));
  stmt.bind(1, std::string_view(name)).bind(2, std::string_view(sync_id));
  struct Other {
    int64_t id = 0;
    std::string sync_id;
    int64_t created = 0;
    std::string name;
  };
  MORVEL_TRY(auto other, first_row(stmt, [](const Row& r) -> Result<Other> {
    Other o;
    MORVEL_TRY(o.id, r.int64(0));
    MORVEL_TRY(o.sync_id, r.text(1));
    MORVEL_TRY(o.created, r.int64(2));
    MORVEL_TRY(o.name, r.text(3));
    return o;
  }));
  if (!other) return name;
  const int64_t other_id = other->id;
  const std::string other_sync_id = other->sync_id;
  const int64_t other_created = other->created;
  const std::string other_name = other->name;
  MORVEL_TRY_VOID(stmt.reset());

  bool record_first = std::tie(created_at, sync_id) < std::tie(other_created, other_sync_id);
  if (!record_first) return first_free_numbered_name(conn, name, name, own_id);
  MORVEL_TRY(std::string renamed, first_free_numbered_name(conn, other_name, name, other_id));
  MORVEL_TRY_VOID(conn.execute("UPDATE collection SET name = ?2 WHERE id = ?1",
                               std::vector<SqlValue>{other_id, renamed}));
  return name;
}

// Of the photos of one content, those `sql` (binding ?1 the photo, ?2 `id`)
// finds a row for.
Result<std::vector<int64_t>> copies_with(Connection& conn, const std::vector<int64_t>& copies, std::string_view sql,
                                         int64_t id) {
  MORVEL_TRY(auto stmt, conn.prepare(sql));
  std::vector<int64_t> found;
  for (int64_t photo_id : copies) {
    MORVEL_TRY_VOID(stmt.reset());
    stmt.bind(1, photo_id).bind(2, id);
    MORVEL_TRY(bool has, stmt.step());
    if (has) found.push_back(photo_id);
  }
  return found;
}

// The holds (db/photo_hold.h) of the content whose hash, in hexadecimal, is
// bound as ?1: what a photo that left the library keeps for a day of what
// the person gave it.
constexpr std::string_view kHoldsOfContent = "SELECT id FROM photo_hold WHERE lower(hex(hash)) = ?1";

// A tag taken off elsewhere while its photo was away from this library comes
// off what the photo holds too, so the photo does not bring it back.
Result<void> unhold_tag(Connection& conn, const std::string& hash, std::string_view fold) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT hold_id, name FROM photo_hold_tag WHERE hold_id IN (" +
                                     std::string(kHoldsOfContent) + ")"));
  stmt.bind(1, std::string_view(hash));
  std::vector<std::pair<int64_t, std::string>> held;
  MORVEL_TRY(held, collect_rows(stmt, [](const Row& r) -> Result<std::pair<int64_t, std::string>> {
    MORVEL_TRY(int64_t hold_id, r.int64(0));
    MORVEL_TRY(std::string name, r.text(1));
    return std::pair{hold_id, std::move(name)};
  }));
  for (const auto& [hold_id, name] : held) {
    if (tag_fold(name) != fold) continue;
    MORVEL_TRY_VOID(conn.execute("DELETE FROM photo_hold_tag WHERE hold_id = ?1 AND name = ?2",
                                 std::vector<SqlValue>{hold_id, name}));
  }
  return {};
}

Result<ApplyOutcome> apply_tag(Connection& conn, const json& fields, bool deleted, const PhotoIdsByHash& photos) {
  auto hash = text_field(fields, "hash");
  auto name = text_field(fields, "name");
  if (!hash || !name) return ApplyOutcome::Unusable;
  std::string trimmed(trim_white(*name));
  std::string fold = tag_fold(trimmed);
  auto local = photos.find(*hash);
  if (local == photos.end()) {
    if (deleted) MORVEL_TRY_VOID(unhold_tag(conn, *hash, fold));
    return ApplyOutcome::NotHere;
  }

  if (deleted) {
    MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM photo_tag WHERE photo_id = ?1 AND source = 0 "
                                       "AND tag_id = (SELECT id FROM tag WHERE fold = ?2)"));
    for (int64_t photo_id : local->second) {
      MORVEL_TRY_VOID(stmt.reset());
      stmt.bind(1, photo_id).bind(2, std::string_view(fold));
      MORVEL_TRY_VOID(stmt.run());
    }
    MORVEL_TRY_VOID(prune_tags(conn));
    return ApplyOutcome::Applied;
  }

  if (!tag_record_spelling(trimmed)) return ApplyOutcome::Unusable;
  MORVEL_TRY_VOID(conn.execute("INSERT INTO tag (name, fold) VALUES (?1, ?2) ON CONFLICT (fold) DO NOTHING",
                               std::vector<SqlValue>{trimmed, fold}));
  MORVEL_TRY(auto tag_id, conn.query_int64("SELECT id FROM tag WHERE fold = ?1", std::vector<SqlValue>{fold}));
  if (!tag_id) return fail("Query returned no rows");
  // The record is about the content; which of its copies carry the tag is
  // the person's choice here. Once one does, an untag on another copy stays
  // untagged however often the record is applied again.
  MORVEL_TRY(auto tagged, copies_with(conn, local->second,
                                      "SELECT 1 FROM photo_tag WHERE photo_id = ?1 AND tag_id = ?2 AND source = 0",
                                      *tag_id));
  if (!tagged.empty()) return ApplyOutcome::Applied;
  MORVEL_TRY(auto stmt, conn.prepare("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (?1, ?2, 0) "
                                     "ON CONFLICT (photo_id, tag_id) DO UPDATE SET source = 0"));
  for (int64_t photo_id : local->second) {
    MORVEL_TRY_VOID(stmt.reset());
    stmt.bind(1, photo_id).bind(2, *tag_id);
    MORVEL_TRY_VOID(stmt.run());
  }
  return ApplyOutcome::Applied;
}

Result<ApplyOutcome> apply_memory(Connection& conn, const json& fields, bool deleted) {
  auto sync_id = text_field(fields, "memory");
  if (!sync_id) return ApplyOutcome::Unusable;
  MORVEL_TRY(auto own_id, memory_by_sync_id(conn, *sync_id));

  if (deleted) {
    if (own_id)
      MORVEL_TRY_VOID(conn.execute("DELETE FROM collection WHERE id = ?1", std::vector<SqlValue>{*own_id}));
    return ApplyOutcome::Applied;
  }

  // A name given is checked as one typed here would be; none at all is "Memory".
  auto given = text_field(fields, "name");
  std::string name = given ? join_words(*given) : std::string("Memory");
  if (name.empty() || holds_nul(name) || char_count(name) > MEMORY_NAME_LIMIT) return ApplyOutcome::Unusable;
  auto sort_field = text_field(fields, "sort");
  std::string sort = sort_field && (*sort_field == "own" || *sort_field == "newest" || *sort_field == "oldest")
                         ? *sort_field
                         : std::string("newest");
  int64_t created_at = integer_field(fields, "created_at");

  MORVEL_TRY(std::string settled, settle_memory_name(conn, name, *sync_id, created_at, own_id));
  if (own_id) {
    MORVEL_TRY_VOID(conn.execute("UPDATE collection SET name = ?2, sort = ?3 WHERE id = ?1",
                                 std::vector<SqlValue>{*own_id, settled, sort}));
  } else {
    MORVEL_TRY_VOID(conn.execute("INSERT INTO collection (name, created_at, sort, sync_id) VALUES (?1, ?2, ?3, ?4)",
                                 std::vector<SqlValue>{settled, created_at, sort, *sync_id}));
  }
  return ApplyOutcome::Applied;
}

Result<ApplyOutcome> apply_memory_photo(Connection& conn, const json& fields, bool deleted,
                                        const PhotoIdsByHash& photos) {
  auto sync_id = text_field(fields, "memory");
  auto hash = text_field(fields, "hash");
  if (!sync_id || !hash) return ApplyOutcome::Unusable;
  MORVEL_TRY(auto memory_id, memory_by_sync_id(conn, *sync_id));
  if (!memory_id) return ApplyOutcome::NotHere;
  auto local = photos.find(*hash);
  if (local == photos.end()) {
    // Taken out elsewhere while the photo was away: what it holds of the
    // memory goes too, as with a tag.
    if (deleted) {
      MORVEL_TRY_VOID(conn.execute("DELETE FROM photo_hold_memory WHERE hold_id IN (" +
                                       std::string(kHoldsOfContent) + ") AND collection_id = ?2",
                                   std::vector<SqlValue>{*hash, *memory_id}));
    }
    return ApplyOutcome::NotHere;
  }

  if (deleted) {
    MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM collection_photo WHERE collection_id = ?1 AND photo_id = ?2"));
    for (int64_t photo_id : local->second) {
      MORVEL_TRY_VOID(stmt.reset());
      stmt.bind(1, *memory_id).bind(2, photo_id);
      MORVEL_TRY_VOID(stmt.run());
    }
    return ApplyOutcome::Applied;
  }

  int64_t added_at = integer_field(fields, "added_at");
  int64_t pos = integer_field(fields, "pos");
  // As with tags: once a copy of the content is in the memory, a copy taken
  // out here stays out; the copies in it take the new place.
  MORVEL_TRY(auto in_memory, copies_with(conn, local->second,
                                         "SELECT 1 FROM collection_photo WHERE photo_id = ?1 AND collection_id = ?2",
                                         *memory_id));
  const std::vector<int64_t>& copies = in_memory.empty() ? local->second : in_memory;
  MORVEL_TRY(auto stmt, conn.prepare("INSERT INTO collection_photo (collection_id, photo_id, added_at, position) "
                                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (collection_id, photo_id) "
                                     "DO UPDATE SET position = excluded.position"));
  for (int64_t photo_id : copies) {
    MORVEL_TRY_VOID(stmt.reset());
    stmt.bind(1, *memory_id).bind(2, photo_id).bind(3, added_at).bind(4, pos);
    MORVEL_TRY_VOID(stmt.run());
  }
  return ApplyOutcome::Applied;
}

Result<ApplyOutcome> apply_saved_search(Connection& conn, const json& fields, bool deleted) {
  auto given = text_field(fields, "name");
  if (!given) return ApplyOutcome::Unusable;
  std::string name = join_words(*given);

  if (deleted) {
    MORVEL_TRY_VOID(conn.execute("DELETE FROM saved_search WHERE name = ?1", std::vector<SqlValue>{name}));
    return ApplyOutcome::Applied;
  }

  // Checked as a name typed here would be.
  if (name.empty() || char_count(name) > SAVED_SEARCH_NAME_LIMIT) return ApplyOutcome::Unusable;
  std::string query = text_field(fields, "query").value_or("");
  std::string filter = text_field(fields, "filter").value_or("{}");
  int64_t saved_at = integer_field(fields, "saved_at");
  MORVEL_TRY_VOID(conn.execute(
      "INSERT INTO saved_search (name, query, filter, saved_at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (name) "
      "DO UPDATE SET name = excluded.name, query = excluded.query, filter = excluded.filter, "
      "saved_at = excluded.saved_at",
      std::vector<SqlValue>{name, query, filter, saved_at}));
  return ApplyOutcome::Applied;
}

Result<ApplyOutcome> apply_setting(Connection& conn, const json& fields, bool deleted) {
  auto key = text_field(fields, "key");
  if (!key || !is_synced_setting(*key)) return ApplyOutcome::Unusable;
  if (deleted) {
    MORVEL_TRY_VOID(delete_setting(conn, *key));
    return ApplyOutcome::Applied;
  }
  MORVEL_TRY_VOID(set_setting(conn, *key, text_field(fields, "value").value_or("")));
  return ApplyOutcome::Applied;
}

}  // namespace

Result<ShadowRow> read_shadow_row(const Row& r) {
  MORVEL_TRY(std::string id, r.text(0));
  MORVEL_TRY(std::string body, r.text(1));
  MORVEL_TRY(int64_t dirty, r.int64(2));
  MORVEL_TRY(int64_t local, r.int64(3));
  return ShadowRow{std::move(id), std::move(body), dirty != 0, local != 0};
}

Result<std::vector<ShadowRow>> load_sync_shadow(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, body, dirty, local FROM sync_shadow"));
  return collect_rows(stmt, read_shadow_row);
}

Result<void> put_sync_shadow(Connection& conn, std::string_view id, std::string_view body, bool dirty, bool local) {
  MORVEL_TRY(auto stmt, conn.prepare("INSERT INTO sync_shadow (id, body, dirty, local) VALUES (?1, ?2, ?3, ?4) "
                                     "ON CONFLICT (id) DO UPDATE SET body = excluded.body, dirty = excluded.dirty, "
                                     "local = excluded.local"));
  stmt.bind(1, id).bind(2, body).bind(3, int64_t{dirty ? 1 : 0}).bind(4, int64_t{local ? 1 : 0});
  return stmt.run();
}

Result<void> clear_sync_dirty(Connection& conn, std::string_view id, std::string_view body) {
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE sync_shadow SET dirty = 0 WHERE id = ?1 AND body = ?2"));
  stmt.bind(1, id).bind(2, body);
  return stmt.run();
}

Result<std::optional<std::string>> get_sync_state(Connection& conn, std::string_view key) {
  return conn.query_text("SELECT value FROM sync_state WHERE key = ?1", std::vector<SqlValue>{std::string(key)});
}

Result<void> set_sync_state(Connection& conn, std::string_view key, std::string_view value) {
  MORVEL_TRY(auto stmt, conn.prepare("INSERT INTO sync_state (key, value) VALUES (?1, ?2) "
                                     "ON CONFLICT (key) DO UPDATE SET value = ?2"));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

Result<void> delete_sync_state(Connection& conn, std::string_view key) {
  return conn.execute("DELETE FROM sync_state WHERE key = ?1", std::vector<SqlValue>{std::string(key)});
}

Result<PhotoIdsByHash> photo_ids_by_hash(Connection& conn) {
  PhotoIdsByHash map;
  MORVEL_TRY_VOID(for_each_row_of(conn, "SELECT hash, id FROM photo WHERE hash IS NOT NULL",
                                  [&](const Row& r) -> Result<void> {
                                    MORVEL_TRY(auto hash, r.blob(0));
                                    MORVEL_TRY(int64_t id, r.int64(1));
                                    map[hex_encode(hash)].push_back(id);
                                    return {};
                                  }));
  return map;
}

Result<LocalRecords> local_sync_records(Connection& conn) {
  LocalRecords out;
  MORVEL_TRY_VOID(append_tags(conn, out));
  MORVEL_TRY_VOID(append_memories(conn, out));
  MORVEL_TRY_VOID(append_memory_photos(conn, out));
  MORVEL_TRY_VOID(append_saved_searches(conn, out));
  MORVEL_TRY_VOID(append_settings(conn, out));
  return out;
}

std::string saved_search_record_key(std::string_view name) {
  return "saved:" + ascii_lower(name);
}

std::optional<std::string> sync_record_key(std::string_view kind, const json& fields) {
  if (kind == "tag") {
    auto hash = text_field(fields, "hash");
    auto name = text_field(fields, "name");
    if (!hash || !name) return std::nullopt;
    return tag_record_key(*hash, tag_fold(*name));
  }
  if (kind == "memory") {
    auto sync_id = text_field(fields, "memory");
    if (!sync_id) return std::nullopt;
    return memory_record_key(*sync_id);
  }
  if (kind == "memory_photo") {
    auto sync_id = text_field(fields, "memory");
    auto hash = text_field(fields, "hash");
    if (!sync_id || !hash) return std::nullopt;
    return memory_photo_record_key(*sync_id, *hash);
  }
  if (kind == "saved_search") {
    auto name = text_field(fields, "name");
    if (!name) return std::nullopt;
    return saved_search_record_key(join_words(*name));
  }
  if (kind == "setting") {
    auto key = text_field(fields, "key");
    if (!key) return std::nullopt;
    return setting_record_key(*key);
  }
  return std::nullopt;
}

std::optional<std::string> tag_record_spelling(std::string_view name) {
  std::string trimmed(trim_white(name));
  // Checked as a tag typed here would be.
  if (tag_fold(trimmed).empty() || holds_nul(trimmed) || char_count(join_words(trimmed)) > TAG_LIMIT)
    return std::nullopt;
  return trimmed;
}

Result<void> respell_tags(Connection& conn, const std::unordered_map<std::string, std::string>& spellings) {
  if (spellings.empty()) return {};
  std::vector<std::pair<std::string, std::string>> changes;
  MORVEL_TRY_VOID(for_each_row_of(conn, "SELECT fold, name FROM tag", [&](const Row& r) -> Result<void> {
    MORVEL_TRY(std::string fold, r.text(0));
    MORVEL_TRY(std::string name, r.text(1));
    auto spelling = spellings.find(fold);
    if (spelling != spellings.end() && spelling->second != name) changes.emplace_back(fold, spelling->second);
    return {};
  }));
  if (changes.empty()) return {};
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE tag SET name = ?2 WHERE fold = ?1"));
  for (const auto& [fold, name] : changes) {
    MORVEL_TRY_VOID(stmt.reset());
    stmt.bind(1, std::string_view(fold)).bind(2, std::string_view(name));
    MORVEL_TRY_VOID(stmt.run());
  }
  return {};
}

void carry_first_written_fields(std::string_view kind, const json::object_t& record, json& library) {
  // Something made again after its removal is written afresh.
  if (auto deleted = record.find("deleted"); deleted != record.end() && *deleted == json(true)) return;
  auto carry = [&](const char* name, auto same_in_library) {
    auto from = record.find(name);
    auto into = library.find(name);
    if (from == record.end() || into == library.end() || *into == from->second) return;
    if (same_in_library(*into, from->second)) *into = from->second;
  };
  if (kind == "tag") {
    carry("name", [](const json& here, const json& there) {
      return here.is_string() && there.is_string() &&
             tag_fold(here.get_ref<const std::string&>()) == tag_fold(there.get_ref<const std::string&>());
    });
  } else if (kind == "memory_photo") {
    carry("added_at", [](const json&, const json& there) { return there.is_number_integer(); });
  }
}

namespace {

Result<ApplyOutcome> apply_by_kind(Connection& conn, std::string_view kind, const json& fields, bool deleted,
                                   const PhotoIdsByHash& photos) {
  if (kind == "tag") return apply_tag(conn, fields, deleted, photos);
  if (kind == "memory") return apply_memory(conn, fields, deleted);
  if (kind == "memory_photo") return apply_memory_photo(conn, fields, deleted, photos);
  if (kind == "saved_search") return apply_saved_search(conn, fields, deleted);
  if (kind == "setting") return apply_setting(conn, fields, deleted);
  return ApplyOutcome::Unusable;
}

}  // namespace

Result<ApplyOutcome> apply_sync_record(Connection& conn, std::string_view kind, const json& fields, bool deleted,
                                       const PhotoIdsByHash& photos) {
  // A record is several statements (a name clash renames another memory
  // first; a tag goes on every copy of a photo): a failure half way must not
  // leave part of it. Inside the sync pass's transaction this is a savepoint,
  // so the pass keeps what it applied before.
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  MORVEL_TRY(ApplyOutcome outcome, apply_by_kind(conn, kind, fields, deleted, photos));
  MORVEL_TRY_VOID(tx.commit());
  return outcome;
}

std::optional<std::string> record_photo_hash(std::string_view kind, const json& fields) {
  if (kind != "tag" && kind != "memory_photo") return std::nullopt;
  return text_field(fields, "hash");
}

Result<int64_t> assign_memory_sync_ids(Connection& conn, const std::function<Result<std::string>()>& new_id) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  std::vector<int64_t> memories;
  {
    MORVEL_TRY(auto stmt, conn.prepare("SELECT id FROM collection WHERE sync_id IS NULL"));
    MORVEL_TRY(memories, collect_rows(stmt, [](const Row& r) { return r.int64(0); }));
  }
  MORVEL_TRY(auto update, conn.prepare("UPDATE collection SET sync_id = ?2 WHERE id = ?1"));
  for (int64_t memory : memories) {
    MORVEL_TRY(std::string sync_id, new_id());
    MORVEL_TRY_VOID(update.reset());
    update.bind(1, memory).bind(2, std::string_view(sync_id));
    MORVEL_TRY_VOID(update.run());
  }
  MORVEL_TRY_VOID(tx.commit());
  return static_cast<int64_t>(memories.size());
}

}  // namespace morvel::db
