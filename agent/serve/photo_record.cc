/*
 * Copies a photo row field by field into the client's record. The width and height are passed
 * through shown_size with the orientation, so the record carries the size as shown rather than as
 * stored.
 */
#include "agent/serve/photo_record.h"

namespace morvel::agent {

proto::Photo photo_from_row(const db::PhotoRow& row) {
  proto::Photo photo;
  photo.id = row.id;
  photo.path = row.path;
  photo.name = row.name;
  photo.size_bytes = row.size_bytes;
  // A row without a hash leaves the record's hash at its default.
  if (row.hash) photo.hash = proto::hex_encode(*row.hash);
  photo.captured_at = row.captured_at;
  photo.captured_source = row.captured_source;
  auto [width, height] = proto::shown_size(row.width, row.height, row.orientation);
  photo.width = width;
  photo.height = height;
  return photo;
}

}  // namespace morvel::agent
