// A photo row of the index as the client's photo record: the size as the
// photo is shown and the content hash as hexadecimal text. Search adds the
// match reasons and the score afterwards; everywhere else they stay empty.
#pragma once

#include "db/photos.h"
#include "proto/results.h"

namespace morvel::agent {

proto::Photo photo_from_row(const db::PhotoRow& row);

}  // namespace morvel::agent
