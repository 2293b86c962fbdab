// A fresh index with helpers that give photos what the candidate lists look
// for: recognised text, tags, memories, named people, places and colours.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "db/index_fixture.h"

namespace morvel::search {

// Each helper writes rows straight into the index tables through exec, so several helpers can be
// combined on one photo id to give it more than one kind of match.
class SearchIndex : public db::IndexFixture {
 public:
  using db::IndexFixture::exec;

  // Makes an SQL string literal by doubling each single quote: o'neil becomes 'o''neil'.
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // A photo captured at `captured` seconds (none when negative) in `folder`.
  void photo(int64_t id, int64_t captured = 0, int64_t folder = 1) {
    add_photo(id, "jpg", captured < 0 ? "NULL" : std::to_string(captured), folder);
  }
  void name(int64_t id, const std::string& file_name) {
    exec("UPDATE photo SET name = " + quoted(file_name) + " WHERE id = " + std::to_string(id));
  }
  void text(int64_t id, const std::string& words) {
    exec("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (" + std::to_string(id) + ", " +
         quoted(words) + ", 1, 0.9)");
  }
  void tag(int64_t id, const std::string& tag_name) {
    // OR IGNORE lets a second call with the same tag name reuse the row; the link then finds the
    // tag by the same lower_case fold, so it gets the right id whether or not the tag was new.
    exec("INSERT OR IGNORE INTO tag (name, fold) VALUES (" + quoted(tag_name) + ", lower_case(" + quoted(tag_name) +
         "))");
    exec("INSERT INTO photo_tag (photo_id, tag_id, source) SELECT " + std::to_string(id) +
         ", id, 0 FROM tag WHERE fold = lower_case(" + quoted(tag_name) + ")");
  }
  void memory(int64_t memory_id, const std::string& memory_name, std::initializer_list<int64_t> photos,
              const std::string& sort = "newest") {
    // The collection is created only by the first call for an id, so a later call keeps the first
    // name and sort and only adds the photos.
    exec("INSERT OR IGNORE INTO collection (id, name, created_at, sort) VALUES (" + std::to_string(memory_id) + ", " +
         quoted(memory_name) + ", 0, " + quoted(sort) + ")");
    for (int64_t p : photos) in_memory(memory_id, p);
  }
  void in_memory(int64_t memory_id, int64_t photo_id) {
    // The position is one more than the photos already in the collection, so photos get positions
    // 1, 2, 3 in the order they are added.
    exec("INSERT INTO collection_photo (collection_id, photo_id, added_at, position) VALUES (" +
         std::to_string(memory_id) + ", " + std::to_string(photo_id) + ", 0, (SELECT count(*) + 1 FROM " +
         "collection_photo WHERE collection_id = " + std::to_string(memory_id) + "))");
  }
  // A face of the named person on the photo.
  void person(int64_t id, const std::string& person_name) {
    exec("INSERT OR IGNORE INTO face_group (name) VALUES (" + quoted(person_name) + ")");
    // One face per call with a fixed box, score and code, tied to the person's face_group row;
    // calling it twice adds two faces.
    exec("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id) SELECT " +
         std::to_string(id) +
         ", 0, 0, 10, 10, 0.9, x'00', 1.0, id FROM face_group WHERE name = " + quoted(person_name));
    // The photo is also marked as having been through face detection.
    exec("UPDATE photo SET faced_at = 1 WHERE id = " + std::to_string(id));
  }
  void place(int64_t id, const std::string& column, const std::string& value) {
    // The row is created only once, so each call can set a different place column on the same
    // photo; `column` is pasted into the SQL unquoted and must name a column.
    exec("INSERT INTO photo_place (photo_id) VALUES (" + std::to_string(id) + ") ON CONFLICT DO NOTHING");
    exec("UPDATE photo_place SET " + column + " = " + quoted(value) + " WHERE photo_id = " + std::to_string(id));
  }
  // A dominant colour as the index stores it: 0xRRGGBB.
  void colour(int64_t id, int64_t rgb, double coverage, int64_t bucket) {
    // The rank is the number of colours the photo already has, so successive calls give ranks 0,
    // 1, 2.
    exec("INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (" + std::to_string(id) +
         ", (SELECT count(*) FROM photo_colour WHERE photo_id = " + std::to_string(id) + "), " + std::to_string(rgb) +
         ", " + std::to_string(coverage) + ", " + std::to_string(bucket) + ")");
  }
  // Photos first..last, captured newest first by id, in `folder`.
  void photos(int64_t first, int64_t last, int64_t folder) {
    // Creates the folder with path '/f' plus its id if it is not there yet.
    exec("INSERT OR IGNORE INTO folder (id, path, added_at) VALUES (" + std::to_string(folder) + ", '/f" +
         std::to_string(folder) + "', 0)");
    // A recursive CTE counts from first to last; captured_at is 1000000000 minus the id, so higher
    // ids are older: photo 5 gets 999999995 and photo 6 gets 999999994.
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(last) +
         ") INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at) "
         "SELECT i, " +
         std::to_string(folder) +
         ", '/f/p' || i || '.jpg', 'p' || i || '.jpg', 'jpg', 1, 0, "
         "1000000000 - i, 0 FROM n");
  }
};

}  // namespace morvel::search
