// Tags on photos. A tag is matched by its fold (trimmed, fully lower-cased) and
// keeps the name it was first written with. A photo's tag is the person's
// (source 0) or read from the file's XMP (source 1); untagging removes only the
// person's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

inline constexpr size_t TAG_LIMIT = 64;

enum class TagSource { User = 0, Xmp = 1 };

struct PhotoTag {
  std::string name;
  TagSource source = TagSource::User;

  bool operator==(const PhotoTag&) const = default;
};

// The matching key of a tag text: white space trimmed at both ends, then full
// Unicode lower-casing. Inner white space is left as it is.
std::string tag_fold(std::string_view text);

// Tags the photo as the person's own (taking over a tag read from the file);
// answers the tag's stored name, or none when the text has no word. A photo
// that is not there, or whose folder is being removed, is "no such photo".
Result<std::optional<std::string>> tag_photo(Connection& conn, int64_t photo_id, std::string_view text);
// Removes the person's tag from the photo (an XMP tag stays), and the tag
// itself when no photo carries it any more; answers 0 or 1.
Result<int64_t> untag_photo(Connection& conn, int64_t photo_id, std::string_view text);
// The tag's id, created when new; none for an empty fold.
Result<std::optional<int64_t>> tag_id_for(Connection& conn, std::string_view text);
// Deletes tags no photo carries; answers how many.
Result<int64_t> prune_tags(Connection& conn);
// Up to n names of tags some photo carries, most photos first, ties by fold.
Result<std::vector<std::string>> top_tags(Connection& conn, int64_t n);
// Each tag's fold with the number of photos carrying it (0 included).
Result<std::vector<std::pair<std::string, int64_t>>> tag_counts(Connection& conn);
// Each tag's id and fold, by id: the tags without counting their photos,
// which on a large library means reading every row of photo_tag.
struct TagFold {
  int64_t id = 0;
  std::string fold;
  bool operator==(const TagFold&) const = default;
};
Result<std::vector<TagFold>> tag_folds(Connection& conn);
// The number of photos carrying the tag (0 for an unknown id).
Result<int64_t> tag_photo_count(Connection& conn, int64_t tag_id);
Result<std::vector<PhotoTag>> tags_of_photo(Connection& conn, int64_t photo_id);

}  // namespace morvel::db
