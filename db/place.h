// Places in the index: the names each photo with a position was given against
// the places table, the queue of photos still to be named, and whether every
// name must be made again because the place data changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// A photo's place names; every one optional. A row of nothing but NULLs means
// the photo was placed and lies nowhere with a name. The _ascii fields hold the
// ASCII spelling where it differs, so a name typed without accents is found.
struct PlaceNames {
  std::optional<std::string> district, town, town_ascii, city, city_ascii, region, country;
  std::optional<std::string> zone;  // IANA time-zone name

  bool operator==(const PlaceNames&) const = default;
};

struct CaptureFacts {
  std::optional<std::string> camera_make, camera_model;
  std::optional<double> gps_lat, gps_lon;
  std::optional<int64_t> captured_offset_min;
};

struct PlaceWorkItem {
  int64_t photo_id = 0;
  double lat = 0;
  double lon = 0;
};

// Clears every place row when the place data at hand (`identity`) is not the
// data they were made from, and records it; answers whether it cleared.
Result<bool> reset_places_for_build(Connection& conn, std::string_view identity);

// Up to `limit` photos with a position and no place row yet, by id.
Result<std::vector<PlaceWorkItem>> photos_needing_place(Connection& conn, int64_t limit);

Result<std::optional<std::string>> photo_zone(Connection& conn, int64_t photo_id);
// None when the photo has no place row.
Result<std::optional<PlaceNames>> photo_place_names(Connection& conn, int64_t photo_id);
// None when no photo has the id.
Result<std::optional<CaptureFacts>> photo_capture_facts(Connection& conn, int64_t photo_id);

}  // namespace morvel::db
