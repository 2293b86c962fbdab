// The index schema as numbered steps. Existing index files depend on these
// texts: an applied batch is never edited and versions are never renumbered;
// a change to the schema is a new entry at the end of the list.
#include <array>

#include "db/lib.h"

namespace morvel::db {
namespace {

// 0001_init
constexpr std::string_view kInit = R"sql(
CREATE TABLE folder (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  added_at INTEGER NOT NULL,
  removed_at INTEGER
) STRICT;
CREATE TABLE photo (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  dev INTEGER,
  ino INTEGER,
  hash BLOB,
  captured_at INTEGER,
  captured_offset_min INTEGER,
  captured_source TEXT,
  width INTEGER,
  height INTEGER,
  orientation INTEGER,
  camera_make TEXT,
  camera_model TEXT,
  gps_lat REAL,
  gps_lon REAL,
  hashed_at INTEGER,
  metadata_at INTEGER,
  thumbed_at INTEGER,
  coloured_at INTEGER,
  first_seen_at INTEGER NOT NULL
) STRICT;
CREATE UNIQUE INDEX photo_path ON photo (path);
CREATE INDEX photo_identity ON photo (dev, ino) WHERE ino IS NOT NULL;
CREATE INDEX photo_folder ON photo (folder_id);
CREATE INDEX photo_captured ON photo (captured_at);
CREATE INDEX photo_todo_hash ON photo (id) WHERE hashed_at IS NULL;
CREATE INDEX photo_todo_metadata ON photo (id) WHERE metadata_at IS NULL;
CREATE INDEX photo_todo_thumb ON photo (id) WHERE thumbed_at IS NULL;
CREATE INDEX photo_todo_colour ON photo (id) WHERE coloured_at IS NULL;
CREATE TABLE scan_error (
  photo_id INTEGER NOT NULL REFERENCES photo(id) ON DELETE CASCADE,
  pass TEXT NOT NULL,
  message TEXT NOT NULL,
  failed_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (photo_id, pass)
) STRICT, WITHOUT ROWID;
)sql";

// 0002_walk
constexpr std::string_view kWalk = R"sql(
ALTER TABLE folder ADD COLUMN walk_gen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photo ADD COLUMN last_walk INTEGER NOT NULL DEFAULT 0;
CREATE INDEX photo_walk ON photo (folder_id, last_walk);
)sql";

// 0003_pass_queues: the per-scan stamps give way to three passes.
constexpr std::string_view kPassQueues = R"sql(
ALTER TABLE photo ADD COLUMN indexed_at INTEGER;
ALTER TABLE photo ADD COLUMN texted_at INTEGER;
ALTER TABLE photo ADD COLUMN faced_at INTEGER;
DROP INDEX photo_todo_hash;
DROP INDEX photo_todo_metadata;
DROP INDEX photo_todo_thumb;
DROP INDEX photo_todo_colour;
CREATE INDEX photo_todo_index ON photo (id) WHERE indexed_at IS NULL;
CREATE INDEX photo_todo_text ON photo (id) WHERE texted_at IS NULL;
CREATE INDEX photo_todo_faces ON photo (id) WHERE faced_at IS NULL;
UPDATE photo SET indexed_at = NULL, texted_at = NULL, faced_at = NULL;
)sql";

// 0004_colour
constexpr std::string_view kColour = R"sql(
CREATE TABLE photo_colour (
  photo_id INTEGER NOT NULL REFERENCES photo(id) ON DELETE CASCADE,
  rank INTEGER NOT NULL,
  rgb INTEGER NOT NULL,
  coverage REAL NOT NULL,
  bucket INTEGER NOT NULL,
  PRIMARY KEY (photo_id, rank)
) STRICT, WITHOUT ROWID;
CREATE INDEX photo_colour_bucket ON photo_colour (bucket, coverage DESC);
)sql";

// 0005_tags
constexpr std::string_view kTags = R"sql(
CREATE TABLE tag (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  fold TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX tag_fold ON tag (fold);
CREATE TABLE photo_tag (
  photo_id INTEGER NOT NULL REFERENCES photo(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tag(id) ON DELETE CASCADE,
  source INTEGER NOT NULL,
  PRIMARY KEY (photo_id, tag_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX photo_tag_by_tag ON photo_tag (tag_id);
)sql";

// 0006_embedding
constexpr std::string_view kEmbedding = R"sql(
ALTER TABLE photo ADD COLUMN embedded_at INTEGER;
CREATE TABLE photo_embedding (
  photo_id INTEGER PRIMARY KEY REFERENCES photo(id) ON DELETE CASCADE,
  model INTEGER NOT NULL,
  bits BLOB NOT NULL,
  codes BLOB NOT NULL,
  scale REAL NOT NULL
) STRICT;
CREATE INDEX photo_embedding_model ON photo_embedding (model);
)sql";

// 0007_text
constexpr std::string_view kText = R"sql(
CREATE TABLE photo_text (
  photo_id INTEGER PRIMARY KEY REFERENCES photo(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  lines INTEGER NOT NULL,
  confidence REAL NOT NULL
) STRICT;
CREATE VIRTUAL TABLE photo_text_fts USING fts5 (
  text,
  content = 'photo_text',
  content_rowid = 'photo_id',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER photo_text_ai AFTER INSERT ON photo_text BEGIN
  INSERT INTO photo_text_fts (rowid, text) VALUES (new.photo_id, new.text);
END;
CREATE TRIGGER photo_text_ad AFTER DELETE ON photo_text BEGIN
  INSERT INTO photo_text_fts (photo_text_fts, rowid, text) VALUES ('delete', old.photo_id, old.text);
END;
CREATE TRIGGER photo_text_au AFTER UPDATE ON photo_text BEGIN
  INSERT INTO photo_text_fts (photo_text_fts, rowid, text) VALUES ('delete', old.photo_id, old.text);
  INSERT INTO photo_text_fts (rowid, text) VALUES (new.photo_id, new.text);
END;
)sql";

// 0008_faces
constexpr std::string_view kFaces = R"sql(
CREATE TABLE face_group (
  id INTEGER PRIMARY KEY,
  name TEXT,
  named_at INTEGER
) STRICT;
CREATE UNIQUE INDEX face_group_name ON face_group (name) WHERE name IS NOT NULL;
CREATE TABLE photo_face (
  id INTEGER PRIMARY KEY,
  photo_id INTEGER NOT NULL REFERENCES photo(id) ON DELETE CASCADE,
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  score REAL NOT NULL,
  codes BLOB NOT NULL,
  scale REAL NOT NULL,
  group_id INTEGER REFERENCES face_group(id) ON DELETE SET NULL
) STRICT;
CREATE INDEX photo_face_photo ON photo_face (photo_id);
CREATE INDEX photo_face_group ON photo_face (group_id) WHERE group_id IS NOT NULL;
)sql";

// The vec0 table takes no part in foreign keys, so triggers keep it in step
// with photo_embedding and with deleted photos.
#define MORVEL_VECTOR_TRIGGERS                                                              \
  "CREATE TRIGGER photo_embedding_ai AFTER INSERT ON photo_embedding BEGIN\n"               \
  "  INSERT INTO photo_vector (photo_id, bits) VALUES (new.photo_id, vec_bit(new.bits));\n" \
  "END;\n"                                                                                  \
  "CREATE TRIGGER photo_embedding_au AFTER UPDATE ON photo_embedding BEGIN\n"               \
  "  DELETE FROM photo_vector WHERE photo_id = old.photo_id;\n"                             \
  "  INSERT INTO photo_vector (photo_id, bits) VALUES (new.photo_id, vec_bit(new.bits));\n" \
  "END;\n"                                                                                  \
  "CREATE TRIGGER photo_embedding_ad AFTER DELETE ON photo_embedding BEGIN\n"               \
  "  DELETE FROM photo_vector WHERE photo_id = old.photo_id;\n"                             \
  "END;\n"                                                                                  \
  "CREATE TRIGGER photo_ad_vector AFTER DELETE ON photo BEGIN\n"                            \
  "  DELETE FROM photo_vector WHERE photo_id = old.id;\n"                                   \
  "END;\n"

// 0009_vector_index
constexpr std::string_view kVectorIndex =
    "CREATE VIRTUAL TABLE photo_vector USING vec0 (photo_id INTEGER PRIMARY KEY, bits BIT[512]);\n"
    MORVEL_VECTOR_TRIGGERS
    "INSERT INTO photo_vector (photo_id, bits) SELECT photo_id, vec_bit(bits) FROM photo_embedding;\n";

// 0010_browse_order
constexpr std::string_view kBrowseOrder = R"sql(
CREATE INDEX photo_newest ON photo (coalesce(captured_at, mtime_ns / 1000000000) DESC, id DESC);
)sql";

// 0011_query_history (kept without STRICT, as first written)
constexpr std::string_view kQueryHistory = R"sql(
CREATE TABLE query_history (
  query TEXT PRIMARY KEY COLLATE NOCASE,
  used_at INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 1,
  seq INTEGER NOT NULL
);
CREATE INDEX query_history_recent ON query_history (seq DESC);
)sql";

// 0012_forget_faces: faces from the earlier detector are found again.
constexpr std::string_view kForgetFaces = R"sql(
DELETE FROM photo_face;
DELETE FROM face_group;
DELETE FROM scan_error WHERE pass = 'faces';
UPDATE photo SET faced_at = NULL WHERE faced_at IS NOT NULL;
)sql";

// 0013_text_vocabulary
constexpr std::string_view kTextVocabulary = R"sql(
CREATE VIRTUAL TABLE photo_text_vocab USING fts5vocab (photo_text_fts, row);
)sql";

// 0014: settings
constexpr std::string_view kSettings = R"sql(
CREATE TABLE setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
)sql";

// 0015: deletes remove the words themselves; secure-delete is kept in the
// table's own configuration, and optimize merges away what earlier deletes
// left behind.
constexpr std::string_view kTextSecureDelete = R"sql(
INSERT INTO photo_text_fts (photo_text_fts, rank) VALUES ('secure-delete', 1);
INSERT INTO photo_text_fts (photo_text_fts) VALUES ('optimize');
)sql";

// 0016_saved_search
constexpr std::string_view kSavedSearch = R"sql(
CREATE TABLE saved_search (
  name TEXT PRIMARY KEY COLLATE NOCASE,
  query TEXT NOT NULL,
  filter TEXT NOT NULL DEFAULT '{}',
  saved_at INTEGER NOT NULL
) STRICT;
)sql";

// 0017: lookup indexes. photo_colour_bucket carries rgb and photo_newest
// carries captured_at so colour searches and year counts read the index alone.
constexpr std::string_view kLookupIndexes = R"sql(
CREATE VIRTUAL TABLE photo_name_fts USING fts5 (
  name,
  content = 'photo',
  content_rowid = 'id',
  tokenize = 'trigram'
);
INSERT INTO photo_name_fts (photo_name_fts, rank) VALUES ('secure-delete', 1);
INSERT INTO photo_name_fts (photo_name_fts) VALUES ('rebuild');
CREATE TRIGGER photo_name_ai AFTER INSERT ON photo BEGIN
  INSERT INTO photo_name_fts (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER photo_name_ad AFTER DELETE ON photo BEGIN
  INSERT INTO photo_name_fts (photo_name_fts, rowid, name) VALUES ('delete', old.id, old.name);
END;
CREATE TRIGGER photo_name_au AFTER UPDATE OF name ON photo BEGIN
  INSERT INTO photo_name_fts (photo_name_fts, rowid, name) VALUES ('delete', old.id, old.name);
  INSERT INTO photo_name_fts (rowid, name) VALUES (new.id, new.name);
END;
CREATE INDEX photo_gps_lat ON photo (gps_lat) WHERE gps_lat IS NOT NULL;
DROP INDEX photo_colour_bucket;
CREATE INDEX photo_colour_bucket ON photo_colour (bucket, coverage DESC, rgb);
DROP INDEX photo_newest;
CREATE INDEX photo_newest ON photo (coalesce(captured_at, mtime_ns / 1000000000) DESC, id DESC, captured_at);
CREATE INDEX photo_month ON photo (CAST(strftime('%m', captured_at, 'unixepoch') AS INTEGER));
CREATE INDEX photo_todo_embed ON photo (id) WHERE embedded_at IS NULL;
)sql";

// 0018_face_model
constexpr std::string_view kFaceModel = R"sql(
ALTER TABLE photo_face ADD COLUMN model INTEGER NOT NULL DEFAULT 1;
CREATE INDEX photo_face_model ON photo_face (model);
)sql";

// 0019_collection
constexpr std::string_view kCollection = R"sql(
CREATE TABLE collection (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  created_at INTEGER NOT NULL
) STRICT;
CREATE TABLE collection_photo (
  collection_id INTEGER NOT NULL REFERENCES collection(id) ON DELETE CASCADE,
  photo_id INTEGER NOT NULL REFERENCES photo(id) ON DELETE CASCADE,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (collection_id, photo_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX collection_photo_by_photo ON collection_photo (photo_id);
)sql";

// 0020_collection_order: existing photos are numbered from 1 in the order
// they were added (photo id breaks ties).
constexpr std::string_view kCollectionOrder = R"sql(
ALTER TABLE collection ADD COLUMN sort TEXT NOT NULL DEFAULT 'newest'
  CHECK (sort IN ('newest', 'oldest', 'own'));
ALTER TABLE collection_photo ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
UPDATE collection_photo SET position = (
  SELECT count(*) FROM collection_photo c
  WHERE c.collection_id = collection_photo.collection_id
    AND (c.added_at < collection_photo.added_at
         OR (c.added_at = collection_photo.added_at AND c.photo_id <= collection_photo.photo_id))
);
)sql";

// 0021_face_names
constexpr std::string_view kFaceNames = R"sql(
ALTER TABLE photo_face ADD COLUMN source_width INTEGER;
ALTER TABLE photo_face ADD COLUMN source_height INTEGER;
UPDATE photo SET faced_at = NULL WHERE id IN (SELECT photo_id FROM photo_face);
CREATE TABLE face_rejected (
  face_id INTEGER NOT NULL REFERENCES photo_face(id) ON DELETE CASCADE,
  group_id INTEGER NOT NULL REFERENCES face_group(id) ON DELETE CASCADE,
  PRIMARY KEY (face_id, group_id)
) STRICT, WITHOUT ROWID;
)sql";

// 0022_places
constexpr std::string_view kPlaces = R"sql(
CREATE TABLE photo_place (
  photo_id INTEGER PRIMARY KEY REFERENCES photo(id) ON DELETE CASCADE,
  district TEXT COLLATE NOCASE,
  town TEXT COLLATE NOCASE,
  town_ascii TEXT COLLATE NOCASE,
  city TEXT COLLATE NOCASE,
  city_ascii TEXT COLLATE NOCASE,
  region TEXT COLLATE NOCASE,
  country TEXT COLLATE NOCASE
) STRICT;
CREATE INDEX photo_place_district ON photo_place (district) WHERE district IS NOT NULL;
CREATE INDEX photo_place_town ON photo_place (town) WHERE town IS NOT NULL;
CREATE INDEX photo_place_town_ascii ON photo_place (town_ascii) WHERE town_ascii IS NOT NULL;
CREATE INDEX photo_place_city ON photo_place (city) WHERE city IS NOT NULL;
CREATE INDEX photo_place_city_ascii ON photo_place (city_ascii) WHERE city_ascii IS NOT NULL;
CREATE INDEX photo_place_region ON photo_place (region) WHERE region IS NOT NULL;
CREATE INDEX photo_place_country ON photo_place (country) WHERE country IS NOT NULL;
)sql";

// 0023_suggestion
constexpr std::string_view kSuggestion = R"sql(
CREATE TABLE suggestion_dismissed (
  key TEXT PRIMARY KEY,
  dismissed_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
)sql";

// 0024_place_zone
constexpr std::string_view kPlaceZone = R"sql(
ALTER TABLE photo_place ADD COLUMN zone TEXT;
)sql";

// 0025_sync
constexpr std::string_view kSync = R"sql(
ALTER TABLE collection ADD COLUMN sync_id TEXT;
CREATE UNIQUE INDEX collection_sync_id ON collection (sync_id) WHERE sync_id IS NOT NULL;
CREATE TABLE sync_shadow (
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  dirty INTEGER NOT NULL DEFAULT 0,
  local INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX sync_shadow_dirty ON sync_shadow (id) WHERE dirty = 1;
CREATE TABLE sync_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
)sql";

// 0026_siglip: a new image model with 768 dimensions; every photo is
// embedded again.
constexpr std::string_view kSiglip =
    "DROP TRIGGER photo_embedding_ai;\n"
    "DROP TRIGGER photo_embedding_au;\n"
    "DROP TRIGGER photo_embedding_ad;\n"
    "DROP TRIGGER photo_ad_vector;\n"
    "DROP TABLE photo_vector;\n"
    "DELETE FROM photo_embedding;\n"
    "UPDATE photo SET embedded_at = NULL WHERE embedded_at IS NOT NULL;\n"
    "CREATE VIRTUAL TABLE photo_vector USING vec0 (photo_id INTEGER PRIMARY KEY, bits BIT[768]);\n"
    MORVEL_VECTOR_TRIGGERS;

#undef MORVEL_VECTOR_TRIGGERS

// 0027: every photo_tag row carries the number of tags its photo has, kept
// by triggers, and photo_tag_by_tag orders a tag's photos by it. The tag list
// ranks sparsely tagged photos first; with the count in the index it reads a
// tag's first photos in that order instead of counting the tags of every
// photo that carries the tag, which on a large library is most of the table.
constexpr std::string_view kTagCounts = R"sql(
DROP INDEX photo_tag_by_tag;
ALTER TABLE photo_tag ADD COLUMN tag_count INTEGER NOT NULL DEFAULT 0;
UPDATE photo_tag SET tag_count = (SELECT count(*) FROM photo_tag x WHERE x.photo_id = photo_tag.photo_id);
CREATE INDEX photo_tag_by_tag ON photo_tag (tag_id, tag_count, photo_id);
CREATE TRIGGER photo_tag_count_ai AFTER INSERT ON photo_tag BEGIN
  UPDATE photo_tag SET tag_count = (SELECT count(*) FROM photo_tag x WHERE x.photo_id = new.photo_id)
   WHERE photo_id = new.photo_id;
END;
CREATE TRIGGER photo_tag_count_ad AFTER DELETE ON photo_tag BEGIN
  UPDATE photo_tag SET tag_count = (SELECT count(*) FROM photo_tag x WHERE x.photo_id = old.photo_id)
   WHERE photo_id = old.photo_id;
END;
CREATE TRIGGER photo_tag_count_au AFTER UPDATE OF photo_id ON photo_tag BEGIN
  UPDATE photo_tag SET tag_count = (SELECT count(*) FROM photo_tag x WHERE x.photo_id = old.photo_id)
   WHERE photo_id = old.photo_id;
  UPDATE photo_tag SET tag_count = (SELECT count(*) FROM photo_tag x WHERE x.photo_id = new.photo_id)
   WHERE photo_id = new.photo_id;
END;
)sql";

// 0028_embedded_at: photos by when they were embedded. Once the index has
// changed, a content search takes again the signatures of the photos
// embedded since it last looked; without this index that meant reading
// every photo row, most of a second a search on a library of a million.
// IF NOT EXISTS: for about an hour a build numbered this index 27, and the
// indexes it stamped 27 already hold it (see kTagCountsWhereMissing).
constexpr std::string_view kEmbeddedAt = R"sql(
CREATE INDEX IF NOT EXISTS photo_embedded ON photo (embedded_at);
)sql";

// 0029_tag_counts_where_missing: an index stamped 27 by the build that
// numbered photo_embedded 27 never had the tag counts; it gets them now, as
// migration 27 gives them, counts filled. Every other index has them already.
constexpr std::string_view kTagCountsWhereMissing = kTagCounts;
constexpr std::string_view kTagCountsMissing =
    "SELECT count(*) = 0 FROM pragma_table_info('photo_tag') WHERE name = 'tag_count'";

// 0030_search_indexes: a person's photos are read from the face index
// alone, in photo order, rather than looking each face row up; and photos by
// file format, so a search filtered by format gathers its photos from an
// index.
constexpr std::string_view kSearchIndexes = R"sql(
DROP INDEX photo_face_group;
CREATE INDEX photo_face_group ON photo_face (group_id, photo_id) WHERE group_id IS NOT NULL;
CREATE INDEX photo_ext ON photo (ext);
)sql";

// The space-separated pairs of characters of a file name, ASCII letters
// lowered as LIKE compares them, each in hex, the last character paired with
// char(1): 'Ab.' gives "6162 622E 2E01". Written in plain SQL (a series of
// positions from json_each) so the triggers need no function of the program.
#define MORVEL_NAME_PAIRS(name)                                                                                \
  "(SELECT group_concat(hex(substr(lower(" name ") || char(1), j.key + 1, 2)), ' ')"                           \
  " FROM json_each('[' || substr(replace(hex(zeroblob(length(" name "))), '00', '0,'), 1, 2 * length(" name \
  ") - 1) || ']') j)"

// 0031_short_names: the file-name list finds a word of one or two characters
// by LIKE, which the trigram index cannot serve. Every occurrence of such a
// word in a name begins a pair of characters (the last character pairs with
// char(1)), so the photos whose name holds a two-character word are those
// with that pair, and those holding a one-character word those with a pair
// beginning with it (a prefix, kept by the two-character prefix index on
// the hex digits). Only which photos hold a pair is kept.
constexpr std::string_view kShortNames =
    "CREATE VIRTUAL TABLE photo_name_pair USING fts5 (pairs, content = '', contentless_delete = 1,"
    " tokenize = 'ascii', detail = 'none', prefix = '2');\n"
    "CREATE TRIGGER photo_name_pair_ai AFTER INSERT ON photo BEGIN\n"
    "  INSERT INTO photo_name_pair (rowid, pairs) VALUES (new.id, " MORVEL_NAME_PAIRS("new.name") ");\n"
    "END;\n"
    "CREATE TRIGGER photo_name_pair_ad AFTER DELETE ON photo BEGIN\n"
    "  DELETE FROM photo_name_pair WHERE rowid = old.id;\n"
    "END;\n"
    "CREATE TRIGGER photo_name_pair_au AFTER UPDATE OF name ON photo BEGIN\n"
    "  DELETE FROM photo_name_pair WHERE rowid = old.id;\n"
    "  INSERT INTO photo_name_pair (rowid, pairs) VALUES (new.id, " MORVEL_NAME_PAIRS("new.name") ");\n"
    "END;\n"
    "INSERT INTO photo_name_pair (rowid, pairs) SELECT id, " MORVEL_NAME_PAIRS("name") " FROM photo;\n";

#undef MORVEL_NAME_PAIRS

// 0032_ids_never_reused: a folder or memory id, once given, is never given
// again, even after the folder or memory with the highest id went; a client
// holding an old id then finds nothing rather than acting on another folder
// or memory. AUTOINCREMENT takes only on a table as it is made, so both
// tables are made again with every row and id kept (and the highest id
// recorded as given).
constexpr std::string_view kIdsNeverReused = R"sql(
CREATE TABLE folder_kept (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  added_at INTEGER NOT NULL,
  removed_at INTEGER,
  walk_gen INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO folder_kept (id, path, added_at, removed_at, walk_gen)
  SELECT id, path, added_at, removed_at, walk_gen FROM folder;
DROP TABLE folder;
ALTER TABLE folder_kept RENAME TO folder;
CREATE TABLE collection_kept (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  created_at INTEGER NOT NULL,
  sort TEXT NOT NULL DEFAULT 'newest' CHECK (sort IN ('newest', 'oldest', 'own')),
  sync_id TEXT
) STRICT;
INSERT INTO collection_kept (id, name, created_at, sort, sync_id)
  SELECT id, name, created_at, sort, sync_id FROM collection;
DROP TABLE collection;
ALTER TABLE collection_kept RENAME TO collection;
CREATE UNIQUE INDEX collection_sync_id ON collection (sync_id) WHERE sync_id IS NOT NULL;
)sql";

// 0033_held_person_data: a file's birth time, where its file system keeps
// one, is part of its identity, so a new file on a deleted one's inode is
// told apart from it. What the person gave a photo that left the library
// (tags they set, places in memories, its faces with the groups and refusals
// they carry) is held by content hash for a day, for a photo of the same
// content that appears meanwhile; photos are found by their hash for that.
// Tags are held by name: the tag itself goes once no photo carries it.
constexpr std::string_view kHeldPersonData = R"sql(
ALTER TABLE photo ADD COLUMN born_ns INTEGER;
CREATE INDEX photo_hash ON photo (hash) WHERE hash IS NOT NULL;
CREATE TABLE photo_hold (
  id INTEGER PRIMARY KEY,
  hash BLOB NOT NULL,
  held_at INTEGER NOT NULL,
  faced_at INTEGER
) STRICT;
CREATE INDEX photo_hold_hash ON photo_hold (hash);
CREATE TABLE photo_hold_tag (
  hold_id INTEGER NOT NULL REFERENCES photo_hold(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  PRIMARY KEY (hold_id, name)
) STRICT, WITHOUT ROWID;
CREATE TABLE photo_hold_memory (
  hold_id INTEGER NOT NULL REFERENCES photo_hold(id) ON DELETE CASCADE,
  collection_id INTEGER NOT NULL REFERENCES collection(id) ON DELETE CASCADE,
  added_at INTEGER NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (hold_id, collection_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX photo_hold_memory_by_collection ON photo_hold_memory (collection_id);
CREATE TABLE photo_hold_face (
  id INTEGER PRIMARY KEY,
  hold_id INTEGER NOT NULL REFERENCES photo_hold(id) ON DELETE CASCADE,
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  score REAL NOT NULL,
  codes BLOB NOT NULL,
  scale REAL NOT NULL,
  group_id INTEGER REFERENCES face_group(id) ON DELETE SET NULL,
  model INTEGER NOT NULL,
  source_width INTEGER,
  source_height INTEGER
) STRICT;
CREATE INDEX photo_hold_face_hold ON photo_hold_face (hold_id);
CREATE INDEX photo_hold_face_group ON photo_hold_face (group_id) WHERE group_id IS NOT NULL;
CREATE TABLE photo_hold_face_rejected (
  face_id INTEGER NOT NULL REFERENCES photo_hold_face(id) ON DELETE CASCADE,
  group_id INTEGER NOT NULL REFERENCES face_group(id) ON DELETE CASCADE,
  PRIMARY KEY (face_id, group_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX photo_hold_face_rejected_group ON photo_hold_face_rejected (group_id);
)sql";

// 0034_file_systems_and_removals: the UUID of the file system a photo's file
// lay on, where it has one, is part of the photo's identity: two cards
// taking turns at one mount point may hold files of the same names, and
// each photo is its own card's, so a path is unique per file system. When
// the person last changed a photo's tags or memory places, by any way
// (requests, sync, data given back): what a photo that left held is never
// given to a photo the person changed since they gave it, so a removal
// stays removed. A photo's picture (a hash of its pixels, the same after an
// edit of the file's metadata alone) is kept from its last reading, and
// held with what it carried, so a photo edited and moved before it was
// read again is found by it and its name; one that left before its changed
// file was read again is held by its name, size and time too (an edit of
// its pixels).
constexpr std::string_view kFileSystemsAndRemovals = R"sql(
ALTER TABLE photo ADD COLUMN fs_uuid TEXT;
ALTER TABLE photo ADD COLUMN person_data_at INTEGER;
ALTER TABLE photo ADD COLUMN picture_hash BLOB;
CREATE INDEX photo_picture ON photo (picture_hash) WHERE picture_hash IS NOT NULL;
DROP INDEX photo_path;
CREATE UNIQUE INDEX photo_path ON photo (path, coalesce(fs_uuid, ''));
CREATE INDEX photo_size_time ON photo (size_bytes, mtime_ns);
CREATE TABLE photo_hold_kept (
  id INTEGER PRIMARY KEY,
  hash BLOB,
  picture_hash BLOB,
  name TEXT,
  size_bytes INTEGER,
  mtime_ns INTEGER,
  held_at INTEGER NOT NULL,
  faced_at INTEGER,
  data_at INTEGER,
  CHECK (hash IS NOT NULL OR picture_hash IS NOT NULL OR
         (name IS NOT NULL AND size_bytes IS NOT NULL AND mtime_ns IS NOT NULL))
) STRICT;
INSERT INTO photo_hold_kept (id, hash, held_at, faced_at) SELECT id, hash, held_at, faced_at FROM photo_hold;
DROP TABLE photo_hold;
ALTER TABLE photo_hold_kept RENAME TO photo_hold;
CREATE INDEX photo_hold_hash ON photo_hold (hash) WHERE hash IS NOT NULL;
CREATE TRIGGER photo_tag_by_person_ai AFTER INSERT ON photo_tag WHEN new.source = 0 BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = new.photo_id;
END;
CREATE TRIGGER photo_tag_by_person_au AFTER UPDATE OF source ON photo_tag WHEN new.source = 0 OR old.source = 0 BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = new.photo_id;
END;
CREATE TRIGGER photo_tag_by_person_ad AFTER DELETE ON photo_tag WHEN old.source = 0 BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = old.photo_id;
END;
CREATE TRIGGER collection_photo_by_person_ai AFTER INSERT ON collection_photo BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = new.photo_id;
END;
CREATE TRIGGER collection_photo_by_person_ad AFTER DELETE ON collection_photo BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = old.photo_id;
END;
)sql";

// 0035_sync_kept: what this computer last synced with each account it
// left, so that on coming back it compares the library with that account's
// copy (and not with the copy of the account it visited meanwhile). The
// copy of the account signed in now stays in sync_shadow and sync_state.
constexpr std::string_view kSyncKept = R"sql(
CREATE TABLE sync_kept_account (
  account TEXT PRIMARY KEY,
  email TEXT,
  whole INTEGER NOT NULL,
  stamp_device TEXT,
  changed_here TEXT,
  kept_order INTEGER NOT NULL
) STRICT;
CREATE TABLE sync_kept_shadow (
  account TEXT NOT NULL REFERENCES sync_kept_account(account) ON DELETE CASCADE,
  id TEXT NOT NULL,
  body TEXT NOT NULL,
  dirty INTEGER NOT NULL DEFAULT 0,
  local INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account, id)
) STRICT, WITHOUT ROWID;
)sql";

// 0036_pictures_from_thumbnails: a photo's picture hash is that of the
// picture its smallest thumbnail shows (its JPEG decoded), which upkeep can
// take from the cache for photos read before the hash was kept. Hashes of
// the pixels before they were stored as JPEG never equal one taken so: they
// go, and upkeep takes them again from the thumbnails.
constexpr std::string_view kPicturesFromThumbnails = R"sql(
UPDATE photo SET picture_hash = NULL WHERE picture_hash IS NOT NULL;
)sql";

// 0037_file_system_identity: a file on a file system that keeps a UUID is
// found by that UUID and its inode number, whatever device number the
// file system shows this time (another reader or port, a reboot that
// numbered the drives in another order).
constexpr std::string_view kFileSystemIdentity = R"sql(
CREATE INDEX photo_file_system_identity ON photo (fs_uuid, ino) WHERE fs_uuid IS NOT NULL;
)sql";

// 0038_edit_times: when the person last changed each thing sync carries,
// noted in the transaction that changed it, by record key and field ("" for
// the whole thing), so sync stamps a change with the time it was made. The
// time is the hybrid clock's: the wall clock then, kept past the latest
// stamp this computer had seen (sync_edit_clock, started past every stamp
// of the sync tables and raised by every sync pass). Noting goes through
// the view sync_edit_note; a connection whose edit_clock_ms() answers NULL
// (sync's own) notes nothing. The triggers that note when the person
// changed a photo's tags or memory places note these too.
constexpr std::string_view kEditTimes = R"sql(
CREATE TABLE sync_edit_clock (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  millis INTEGER NOT NULL,
  counter INTEGER NOT NULL
) STRICT;
INSERT INTO sync_edit_clock (id, millis, counter)
  WITH stamp AS (
    SELECT s.value AS text, instr(s.value, ':') AS colon
    FROM (SELECT body FROM sync_shadow UNION ALL SELECT body FROM sync_kept_shadow) b,
         json_each(CASE WHEN json_valid(b.body) THEN b.body ELSE '{}' END, '$.t') s
    WHERE s.type = 'text'),
  parsed AS (
    SELECT CAST(substr(text, 1, colon - 1) AS INTEGER) AS millis,
           CAST(substr(rest, 1, instr(rest, ':') - 1) AS INTEGER) AS counter
    FROM (SELECT text, colon, substr(text, colon + 1) AS rest FROM stamp WHERE colon > 0))
  SELECT 1, millis, min(counter, 4294967295) FROM
    (SELECT millis, counter FROM parsed WHERE millis BETWEEN 0 AND 253402300799999 AND counter >= 0
     UNION ALL SELECT 0, 0)
  ORDER BY millis DESC, counter DESC LIMIT 1;
CREATE TABLE sync_edit (
  key TEXT NOT NULL,
  field TEXT NOT NULL,
  millis INTEGER NOT NULL,
  counter INTEGER NOT NULL,
  PRIMARY KEY (key, field)
) STRICT, WITHOUT ROWID;
CREATE VIEW sync_edit_note (key, field) AS SELECT key, field FROM sync_edit;
CREATE TRIGGER sync_edit_note_ii INSTEAD OF INSERT ON sync_edit_note WHEN edit_clock_ms() IS NOT NULL BEGIN
  UPDATE sync_edit_clock SET (millis, counter) = (
    SELECT CASE WHEN now > millis THEN now WHEN counter >= 4294967295 THEN millis + 1 ELSE millis END,
           CASE WHEN now > millis OR counter >= 4294967295 THEN 0 ELSE counter + 1 END
    FROM (SELECT edit_clock_ms() AS now))
  WHERE id = 1;
  INSERT INTO sync_edit (key, field, millis, counter)
    SELECT new.key, new.field, millis, counter FROM sync_edit_clock WHERE id = 1
    ON CONFLICT (key, field) DO UPDATE SET millis = excluded.millis, counter = excluded.counter;
END;
DROP TRIGGER photo_tag_by_person_ai;
DROP TRIGGER photo_tag_by_person_au;
DROP TRIGGER photo_tag_by_person_ad;
DROP TRIGGER collection_photo_by_person_ai;
DROP TRIGGER collection_photo_by_person_ad;
CREATE TRIGGER photo_tag_by_person_ai AFTER INSERT ON photo_tag WHEN new.source = 0 BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = new.photo_id;
  INSERT INTO sync_edit_note (key, field) SELECT 'tag:' || lower(hex(p.hash)) || ':' || t.fold, ''
    FROM photo p, tag t WHERE p.id = new.photo_id AND p.hash IS NOT NULL AND t.id = new.tag_id;
END;
CREATE TRIGGER photo_tag_by_person_au AFTER UPDATE OF source ON photo_tag WHEN new.source = 0 OR old.source = 0 BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = new.photo_id;
  INSERT INTO sync_edit_note (key, field) SELECT 'tag:' || lower(hex(p.hash)) || ':' || t.fold, ''
    FROM photo p, tag t WHERE p.id = new.photo_id AND p.hash IS NOT NULL AND t.id = new.tag_id;
END;
CREATE TRIGGER photo_tag_by_person_ad AFTER DELETE ON photo_tag WHEN old.source = 0 BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = old.photo_id;
  INSERT INTO sync_edit_note (key, field) SELECT 'tag:' || lower(hex(p.hash)) || ':' || t.fold, ''
    FROM photo p, tag t WHERE p.id = old.photo_id AND p.hash IS NOT NULL AND t.id = old.tag_id;
END;
CREATE TRIGGER collection_photo_by_person_ai AFTER INSERT ON collection_photo BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = new.photo_id;
  INSERT INTO sync_edit_note (key, field) SELECT 'memory_photo:' || c.sync_id || ':' || lower(hex(p.hash)), ''
    FROM collection c, photo p WHERE c.id = new.collection_id AND c.sync_id IS NOT NULL AND p.id = new.photo_id
    AND p.hash IS NOT NULL;
END;
CREATE TRIGGER collection_photo_by_person_ad AFTER DELETE ON collection_photo BEGIN
  UPDATE photo SET person_data_at = unixepoch() WHERE id = old.photo_id;
  INSERT INTO sync_edit_note (key, field) SELECT 'memory_photo:' || c.sync_id || ':' || lower(hex(p.hash)), ''
    FROM collection c, photo p WHERE c.id = old.collection_id AND c.sync_id IS NOT NULL AND p.id = old.photo_id
    AND p.hash IS NOT NULL;
END;
CREATE TRIGGER collection_photo_edit_au AFTER UPDATE OF position ON collection_photo
  WHEN old.position IS NOT new.position BEGIN
  INSERT INTO sync_edit_note (key, field) SELECT 'memory_photo:' || c.sync_id || ':' || lower(hex(p.hash)), 'pos'
    FROM collection c, photo p WHERE c.id = new.collection_id AND c.sync_id IS NOT NULL AND p.id = new.photo_id
    AND p.hash IS NOT NULL;
END;
CREATE TRIGGER collection_edit_au AFTER UPDATE OF name, sort ON collection WHEN new.sync_id IS NOT NULL BEGIN
  INSERT INTO sync_edit_note (key, field) SELECT 'memory:' || new.sync_id, field FROM (
    SELECT 'name' AS field WHERE old.name IS NOT new.name COLLATE BINARY
    UNION ALL SELECT 'sort' WHERE old.sort IS NOT new.sort);
END;
CREATE TRIGGER collection_edit_bd BEFORE DELETE ON collection WHEN old.sync_id IS NOT NULL BEGIN
  INSERT INTO sync_edit_note (key, field) VALUES ('memory:' || old.sync_id, '');
  INSERT INTO sync_edit_note (key, field)
    SELECT DISTINCT 'memory_photo:' || old.sync_id || ':' || lower(hex(p.hash)), ''
    FROM collection_photo cp JOIN photo p ON p.id = cp.photo_id WHERE cp.collection_id = old.id AND p.hash IS NOT NULL;
END;
CREATE TRIGGER saved_search_edit_ai AFTER INSERT ON saved_search BEGIN
  INSERT INTO sync_edit_note (key, field) VALUES ('saved:' || lower(new.name), '');
END;
CREATE TRIGGER saved_search_edit_au AFTER UPDATE ON saved_search BEGIN
  INSERT INTO sync_edit_note (key, field) SELECT 'saved:' || lower(new.name), field FROM (
    SELECT 'name' AS field WHERE old.name IS NOT new.name COLLATE BINARY
    UNION ALL SELECT 'query' WHERE old.query IS NOT new.query
    UNION ALL SELECT 'filter' WHERE old.filter IS NOT new.filter
    UNION ALL SELECT 'saved_at' WHERE old.saved_at IS NOT new.saved_at);
  INSERT INTO sync_edit_note (key, field) SELECT 'saved:' || lower(name), '' FROM (
    SELECT old.name AS name UNION ALL SELECT new.name) WHERE lower(old.name) <> lower(new.name);
END;
CREATE TRIGGER saved_search_edit_ad AFTER DELETE ON saved_search BEGIN
  INSERT INTO sync_edit_note (key, field) VALUES ('saved:' || lower(old.name), '');
END;
CREATE TRIGGER setting_edit_ai AFTER INSERT ON setting BEGIN
  INSERT INTO sync_edit_note (key, field) VALUES ('setting:' || new.key, '');
END;
CREATE TRIGGER setting_edit_au AFTER UPDATE ON setting WHEN old.value IS NOT new.value OR old.key IS NOT new.key BEGIN
  INSERT INTO sync_edit_note (key, field) VALUES ('setting:' || new.key, 'value');
END;
CREATE TRIGGER setting_edit_ad AFTER DELETE ON setting BEGIN
  INSERT INTO sync_edit_note (key, field) VALUES ('setting:' || old.key, '');
END;
)sql";

constexpr std::array kMigrations = {
    Migration{1, kInit},
    Migration{2, kWalk},
    Migration{3, kPassQueues},
    Migration{4, kColour},
    Migration{5, kTags},
    Migration{6, kEmbedding},
    Migration{7, kText},
    Migration{8, kFaces},
    Migration{9, kVectorIndex},
    Migration{10, kBrowseOrder},
    Migration{11, kQueryHistory},
    Migration{12, kForgetFaces},
    Migration{13, kTextVocabulary},
    Migration{14, kSettings},
    Migration{15, kTextSecureDelete},
    Migration{16, kSavedSearch},
    Migration{17, kLookupIndexes},
    Migration{18, kFaceModel},
    Migration{19, kCollection},
    Migration{20, kCollectionOrder},
    Migration{21, kFaceNames},
    Migration{22, kPlaces},
    Migration{23, kSuggestion},
    Migration{24, kPlaceZone},
    Migration{25, kSync},
    Migration{26, kSiglip},
    Migration{27, kTagCounts},
    Migration{28, kEmbeddedAt},
    Migration{29, kTagCountsWhereMissing, kTagCountsMissing},
    Migration{30, kSearchIndexes},
    Migration{31, kShortNames},
    Migration{32, kIdsNeverReused, {}, true},
    Migration{33, kHeldPersonData},
    Migration{34, kFileSystemsAndRemovals, {}, true},
    Migration{35, kSyncKept},
    Migration{36, kPicturesFromThumbnails},
    Migration{37, kFileSystemIdentity},
    Migration{38, kEditTimes},
};

}  // namespace

std::span<const Migration> index_migrations() { return kMigrations; }

}  // namespace morvel::db
