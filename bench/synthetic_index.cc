/*
 * Fills an encrypted index with a fixed synthetic library, and writes a library folder whose key
 * opens it. build_synthetic_index opens the index under the key, enlarges the page cache and
 * begins one transaction. It drops every explicitly created index, then inserts folders, photos,
 * colours and text with a generator seeded 42. It hands the connection to add_search_material for
 * tags, places, faces and memories, which draws from a generator seeded 7. It then recreates the
 * indexes from their saved SQL, commits and checkpoints. make_agent_library is separate from the
 * builder; the key it returns is the one to pass to it.
 */
#include "bench/synthetic_index.h"

#include <random>
#include <string>
#include <vector>

#include "db/lib.h"
#include "db/rows.h"
#include "vault/derive.h"
#include "vault/private_file.h"

namespace morvel::bench {

namespace fs = std::filesystem;

namespace {

// Words of the recognised text beside the sale notice, one per text.
constexpr const char* kTextWords[] = {"beach", "harbour", "receive", "sunset",  "parking",
                                      "menu",  "tickets", "museum",  "station", "market"};
// A tag's id is its position here plus one, and memory names are made from these words, so
// reordering or growing the list changes both.
constexpr const char* kTags[] = {"beach",  "sunset", "car",    "dog",    "cat",     "family",   "mountain", "city",
                                 "food",   "party",  "snow",   "garden", "wedding", "birthday", "concert",  "boat",
                                 "forest", "river",  "bridge", "street", "night",   "flowers",  "friends",  "holiday"};
// Each name is bound to both its plain and its ascii column, which holds only while every name
// here is plain ASCII.
struct Place {
  const char* town;
  const char* city;
  const char* region;
  const char* country;
};
constexpr Place kPlaces[] = {
    {"New York", "New York", "New York", "United States"},
    {"Brooklyn", "New York", "New York", "United States"},
    {"Boston", "Boston", "Massachusetts", "United States"},
    {"Paris", "Paris", "Ile-de-France", "France"},
    {"Nice", "Nice", "Provence", "France"},
    {"Rome", "Rome", "Lazio", "Italy"},
    {"Florence", "Florence", "Tuscany", "Italy"},
    {"Berlin", "Berlin", "Berlin", "Germany"},
    {"Munich", "Munich", "Bavaria", "Germany"},
    {"London", "London", "England", "United Kingdom"},
    {"York", "York", "England", "United Kingdom"},
    {"Kyoto", "Kyoto", "Kyoto", "Japan"},
};
// The first 20 face groups take these names in order; groups 21 to 30 stay unnamed.
constexpr const char* kPeople[] = {"Anna",   "Ben",  "Chloe", "David", "Emma", "Felix", "Grace",
                                   "Hugo",   "Ines", "Jack",  "Kate",  "Leo",  "Maya",  "Noah",
                                   "Olivia", "Paul", "Rosa",  "Sam",   "Tara", "Victor"};

// Tags, places, memories and named people, drawn with a generator of their
// own so the photos, colours and texts stay as every benchmark knows them.
Result<void> add_search_material(db::Connection& conn, int64_t photos) {
  // Rows come from the draws in a fixed order per photo (tags, place, faces), then the
  // memberships, so changing any draw or its order changes every later row.
  std::mt19937_64 rng(7);
  // The name is bound to the fold column too; every tag name here is already lower case.
  MORVEL_TRY(auto tag, conn.prepare("INSERT INTO tag (id, name, fold) VALUES (?1, ?2, ?2)"));
  for (size_t t = 0; t < std::size(kTags); ++t) {
    tag.bind(1, static_cast<int64_t>(t + 1)).bind(2, kTags[t]);
    MORVEL_TRY_VOID(tag.run());
    MORVEL_TRY_VOID(tag.reset());
  }
  // One photo's one to three tag draws can repeat a tag; OR IGNORE lets such a repeat be dropped
  // instead of ending the load if the table rejects it.
  MORVEL_TRY(auto photo_tag,
             conn.prepare("INSERT OR IGNORE INTO photo_tag (photo_id, tag_id, source) VALUES (?1, ?2, ?3)"));
  MORVEL_TRY(auto place, conn.prepare("INSERT INTO photo_place (photo_id, town, town_ascii, city, city_ascii, region,"
                                      " country) VALUES (?1, ?2, ?2, ?3, ?3, ?4, ?5)"));
  MORVEL_TRY(auto group, conn.prepare("INSERT INTO face_group (id, name) VALUES (?1, ?2)"));
  for (int64_t g = 1; g <= 30; ++g) {
    group.bind(1, g);
    // NULL marks an unnamed group.
    if (g <= static_cast<int64_t>(std::size(kPeople))) group.bind(2, kPeople[g - 1]);
    else group.bind_null(2);
    MORVEL_TRY_VOID(group.run());
    MORVEL_TRY_VOID(group.reset());
  }
  // Every face is the same 100 by 100 box with all-zero codes; only the photo and the group vary.
  MORVEL_TRY(auto face, conn.prepare("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale,"
                                     " group_id) VALUES (?1, 0, 0, 100, 100, 0.9, zeroblob(128), 0.01, ?2)"));
  for (int64_t id = 1; id <= photos; ++id) {
    // 1 + rng() % 3 gives one to three tags.
    for (uint64_t n = 1 + rng() % 3; n > 0; --n) {
      photo_tag.bind(1, id).bind(2, static_cast<int64_t>(1 + rng() % std::size(kTags))).bind(3, int64_t{1});
      MORVEL_TRY_VOID(photo_tag.run());
      MORVEL_TRY_VOID(photo_tag.reset());
    }
    // Draws 0 to 6 of 10 give a place, so about 70% of photos have one.
    if (rng() % 10 < 7) {
      const Place& at = kPlaces[rng() % std::size(kPlaces)];
      place.bind(1, id).bind(2, at.town).bind(3, at.city).bind(4, at.region).bind(5, at.country);
      MORVEL_TRY_VOID(place.run());
      MORVEL_TRY_VOID(place.reset());
    }
    // About 30% of photos get one to three faces, each in a group from 1 to 30, and the same group
    // may appear twice on a photo.
    if (rng() % 10 < 3) {
      for (uint64_t n = 1 + rng() % 3; n > 0; --n) {
        face.bind(1, id).bind(2, static_cast<int64_t>(1 + rng() % 30));
        MORVEL_TRY_VOID(face.run());
        MORVEL_TRY_VOID(face.reset());
      }
    }
  }
  MORVEL_TRY(auto memory, conn.prepare("INSERT INTO collection (id, name, created_at, sort) VALUES (?1, ?2, 0, ?3)"));
  MORVEL_TRY(auto member, conn.prepare("INSERT OR IGNORE INTO collection_photo (collection_id, photo_id, added_at,"
                                       " position) VALUES (?1, ?2, 0, ?3)"));
  const char* sorts[] = {"newest", "oldest", "own"};
  for (int64_t m = 1; m <= 40; ++m) {
    // The name is a tag word and a year from 2009 to 2024. For example, m = 1 gives "sunset days
    // 2010", and m = 25 wraps to the same word with 2009 + 25 % 16 = 2018. Every m above 24 also
    // gets " again".
    const std::string name = std::string(kTags[m % std::size(kTags)]) + " days " + std::to_string(2009 + m % 16);
    memory.bind(1, m)
        .bind(2, name + (m > static_cast<int64_t>(std::size(kTags)) ? " again" : ""))
        .bind(3, sorts[m % 3]);
    MORVEL_TRY_VOID(memory.run());
    MORVEL_TRY_VOID(memory.reset());
    // The 200 draws are random photo ids; a repeat is ignored, so a memory can hold fewer than 200
    // photos, with gaps in its positions.
    for (int64_t position = 1; position <= 200; ++position) {
      member.bind(1, m).bind(2, static_cast<int64_t>(1 + rng() % static_cast<uint64_t>(photos))).bind(3, position);
      MORVEL_TRY_VOID(member.run());
      MORVEL_TRY_VOID(member.reset());
    }
  }
  return {};
}

// Drops every index made by a CREATE INDEX statement and answers those
// statements, to be run again once the rows are in.
Result<std::vector<std::string>> drop_indexes(db::Connection& conn) {
  // SQLite stores the indexes behind UNIQUE and PRIMARY KEY constraints with NULL sql and refuses
  // to drop them, so only indexes from CREATE INDEX are kept.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL"));
  MORVEL_TRY(auto indexes, db::collect_rows(stmt, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
    MORVEL_TRY(std::string name, r.text(0));
    MORVEL_TRY(std::string sql, r.text(1));
    return std::pair{std::move(name), std::move(sql)};
  }));
  std::vector<std::string> statements;
  for (auto& [name, sql] : indexes) {
    // The name is quoted as an identifier, so names with unusual characters still drop.
    MORVEL_TRY_VOID(conn.exec("DROP INDEX \"" + name + "\""));
    statements.push_back(std::move(sql));
  }
  return statements;
}

}  // namespace

Result<void> build_synthetic_index(const fs::path& path, const vault::Key32& key, int64_t photos) {
  MORVEL_TRY(db::Connection conn, db::open_index_with_key(path, &key));
  // Bulk loading, so a library of a million photos takes about a minute: one
  // transaction in a page cache that holds the whole file, so no page is
  // encrypted and written more than once, and the indexes built once at the
  // end by sorting their rows rather than row by row. Triggers stay, so the
  // text indexes fill as they would in use.
  MORVEL_TRY_VOID(conn.exec("PRAGMA cache_size = -2097152"));
  // The drops, all inserts and the rebuild share this one transaction, so nothing is half-built
  // once it commits.
  MORVEL_TRY_VOID(conn.exec("BEGIN"));
  MORVEL_TRY(auto indexes, drop_indexes(conn));
  // Twenty folders with ids 1 to 20; each photo gets one at random.
  for (int64_t f = 1; f <= 20; ++f) {
    const db::SqlValue params[] = {f, "/photos/folder" + std::to_string(f)};
    MORVEL_TRY_VOID(conn.execute("INSERT INTO folder (id, path, added_at) VALUES (?1, ?2, 0)", params));
  }
  // randomblob comes from SQLite's own generator, not the seeded one, so photo hashes differ
  // between builds while every other column repeats.
  MORVEL_TRY(auto photo, conn.prepare(
      "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, captured_source,"
      " width, height, hash, first_seen_at, indexed_at, faced_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 2000000, ?6, ?7, 'exif', 4032, 3024, randomblob(32), 0, 1, 1)"));
  MORVEL_TRY(auto colour, conn.prepare(
      "INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (?1, ?2, ?3, ?4, ?5)"));
  MORVEL_TRY(auto text,
             conn.prepare("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (?1, ?2, 1, 0.9)"));
  // "jpg" appears three times, so about three in eight photos are .jpg.
  const char* exts[] = {"jpg", "jpg", "jpg", "heic", "png", "jpeg", "webp", "gif"};
  std::mt19937_64 rng(42);
  const int64_t start = 1262304000;  // 2010
  for (int64_t id = 1; id <= photos; ++id) {
    const std::string ext = exts[rng() % 8];
    const std::string name = "IMG_" + std::to_string(id) + "." + ext;
    // Capture times span 15 years of 365 days from the start of 2010. mtime_ns is that time in
    // nanoseconds: about 1.7e18 at most, well inside int64.
    const int64_t captured = start + static_cast<int64_t>(rng() % (15ull * 365 * 86400));
    photo.bind(1, id).bind(2, 1 + static_cast<int64_t>(rng() % 20)).bind(3, "/photos/" + name).bind(4, name);
    photo.bind(5, ext).bind(6, captured * 1000000000).bind(7, captured);
    MORVEL_TRY_VOID(photo.run());
    MORVEL_TRY_VOID(photo.reset());
    // Each rank takes 30% to 69% of what is left, so the three shares sum below 1. For example,
    // draws of 0, 0 and 0 give 0.3, 0.21 and 0.147.
    double left = 1.0;
    for (int64_t rank = 0; rank < 3; ++rank) {
      const double share = left * (0.3 + 0.4 * static_cast<double>(rng() % 100) / 100.0);
      left -= share;
      // rgb is below 0xFFFFFF, and the bucket is 0 to 11.
      colour.bind(1, id).bind(2, rank).bind(3, static_cast<int64_t>(rng() % 0xFFFFFF)).bind(4, share);
      colour.bind(5, static_cast<int64_t>(rng() % 12));
      MORVEL_TRY_VOID(colour.run());
      MORVEL_TRY_VOID(colour.reset());
    }
    // Every tenth photo gets text. For example, id 10 gives "sale ends friday 10 harbour" ((10 /
    // 10) % 10 = 1), and id 100 gives "... beach".
    if (id % 10 == 0) {
      text.bind(1, id).bind(2, "sale ends friday " + std::to_string(id) + " " + kTextWords[(id / 10) % 10]);
      MORVEL_TRY_VOID(text.run());
      MORVEL_TRY_VOID(text.reset());
    }
  }
  // This runs after every photo row exists, since its rows name photo ids 1 to photos.
  MORVEL_TRY_VOID(add_search_material(conn, photos));
  // Each saved CREATE INDEX runs once over the full tables, inside the open transaction.
  for (const std::string& index : indexes) MORVEL_TRY_VOID(conn.exec(index));
  MORVEL_TRY_VOID(conn.exec("COMMIT"));
  // After the commit, a TRUNCATE checkpoint copies the write-ahead log into the database file and
  // empties the log.
  return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<vault::Key32> make_agent_library(const fs::path& data) {
  std::error_code ec;
  // The error_code overloads report instead of throwing. "models" is made only if "cache"
  // succeeded, and one message covers either failure.
  fs::create_directories(data / "cache", ec);
  if (!ec) fs::create_directories(data / "models", ec);
  if (ec) return fail("making the library folder " + data.string() + ": " + ec.message());
  std::vector<uint8_t> library_key(32);
  // The key is a fixed byte pattern, so every call writes the same library.key and returns the
  // same index key.
  for (size_t i = 0; i < library_key.size(); ++i) library_key[i] = static_cast<uint8_t>(i * 13 + 5);
  MORVEL_TRY_VOID(vault::write_private_file((data / "library.key").string(), library_key));
  MORVEL_TRY(auto keys, vault::derive_library_keys(library_key, vault::KeptIn::file(""), false));
  // Only the index key of the derived set is returned.
  return keys.index;
}

}  // namespace morvel::bench
