// Place names for photos with a position, from the places table that ships
// in the folder given with --places: "BUILD" names the table's build and
// "places.tsv" holds one populated place a line (latitude, longitude, name,
// ASCII name, region, country, population, feature code, time zone). Nothing
// is looked up online.
//
//   MORVEL_TRY(PlacesTable table, load_places(folder));
//   db::PlaceNames names = place_names_for(table, 48.8566, 2.3522);
//
// `name_places` is the indexing cycle's step: it names every photo that has a
// position and no place row yet, 500 to a transaction, and names them all
// again when the table's build changes. The table lives only for that step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/index_control.h"
#include "core/error.h"
#include "db/place.h"
#include "db/sqlite.h"

namespace morvel::scan {

// One line of places.tsv. The texts point into the table's own copy of the
// file, so an entry lives as long as its `PlacesTable`.
struct PlaceEntry {
  std::string_view name;
  std::optional<std::string_view> ascii;   // absent when the name needs no other spelling
  std::optional<std::string_view> region;  // absent when the line has none
  std::string_view country;                // may be empty
  uint32_t population = 0;
  bool district = false;                   // feature code "PPLX": a section of a city
  std::optional<std::string_view> zone;    // IANA time-zone name
  double latitude = 0;
  double longitude = 0;
};

// One-degree cells (floor of latitude, floor of longitude), packed into one
// key, to the entries in them, in file order.
struct PlaceGrid {
  std::unordered_map<uint64_t, std::vector<uint32_t>> cells;

  static uint64_t key(int32_t lat_cell, int32_t lon_cell) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(lat_cell)) << 32) | static_cast<uint32_t>(lon_cell);
  }
  const std::vector<uint32_t>* find(int32_t lat_cell, int32_t lon_cell) const {
    auto it = cells.find(key(lat_cell, lon_cell));
    return it == cells.end() ? nullptr : &it->second;
  }
};

struct PlacesTable {
  std::string build;  // BUILD's "places.tsv " line
  std::vector<PlaceEntry> entries;
  PlaceGrid grid;
  // What the entries point into; never touched once loaded.
  std::unique_ptr<char[]> text;
  // The cosine of each entry's latitude, which every distance to it needs.
  std::vector<double> cos_latitude;
};

// The build id in BUILD's text: its first line that begins "places.tsv "
// (line ends "\n" or "\r\n"), whole; nothing when there is none.
std::optional<std::string> places_build_id(std::string_view build_text);

// Reads BUILD and places.tsv from the folder. Errors: "reading {path}: …",
// "BUILD names no places.tsv", "places.tsv line {n} has {k} fields",
// "line {n}: …" for a latitude or longitude that is no finite number or lies
// outside ±90 or ±180.
Result<PlacesTable> load_places(const std::filesystem::path& folder);

// The eight names of a position: the nearest district within 2 km, the
// nearest town within 40 km, the most populous city of 100,000 or more
// within 30 km (unless it is the town), and the region, country and time
// zone of the town, or else of the nearest place within 300 km. All absent
// far from any place, and for a latitude outside ±90 or a position that is
// no finite number.
db::PlaceNames place_names_for(const PlacesTable& table, double latitude, double longitude);

// The cycle's step. Index errors are returned; a table that cannot be loaded
// is logged as INFO "no place names in this build" and skips the step.
Result<void> name_places(db::Connection& conn, const std::filesystem::path& folder, const agent::IndexControl& control);

}  // namespace morvel::scan
