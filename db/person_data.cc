/*
 * Builds SQL conditions, as text, that test a photo id for user-given tags (source 0), memory
 * places, refused faces and, in the wider one, faces in named groups.
 */
#include "db/person_data.h"

namespace morvel::db {

std::string carries_own_data(std::string_view id) {
  const std::string x(id);
  // id is pasted in verbatim three times, so it must be a column expression of the query that
  // embeds this.
  return "(EXISTS (SELECT 1 FROM photo_tag pt WHERE pt.photo_id = " + x + " AND pt.source = 0 LIMIT 1)"
         " OR EXISTS (SELECT 1 FROM collection_photo cp WHERE cp.photo_id = " + x + " LIMIT 1)"
         " OR EXISTS (SELECT 1 FROM photo_face f JOIN face_rejected r ON r.face_id = f.id WHERE f.photo_id = " + x +
         " LIMIT 1))";
}

std::string carries_person_data(std::string_view id) {
  const std::string x(id);
  // The added named-group face test sits outside carries_own_data's own parentheses.
  return "(" + carries_own_data(id) +
         " OR EXISTS (SELECT 1 FROM photo_face f JOIN face_group g ON g.id = f.group_id WHERE f.photo_id = " + x +
         " AND g.name IS NOT NULL LIMIT 1))";
}

}  // namespace morvel::db
