#include "scan/places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "scan/log_targets.h"

namespace morvel::scan {
namespace {

constexpr std::string_view kBuildPrefix = "places.tsv ";
constexpr int64_t kNamingBatch = 500;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kEarthDiameterKm = 12742;

// A whole file, with its length; the buffer is what a table's entries point into.
struct FileText {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

Result<FileText> read_file(const std::filesystem::path& path) {
  auto failed = [&] { return fail_with(Error(std::strerror(errno)), "reading " + path.string()); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed();
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return failed();
  }
  // The size is a hint: the file is read until its end, however long.
  size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  FileText out{std::make_unique_for_overwrite<char[]>(capacity), 0};
  for (;;) {
    if (out.size == capacity) {
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(bigger.get(), out.bytes.get(), out.size);
      out.bytes = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t n = ::read(fd, out.bytes.get() + out.size, capacity - out.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) return out;
    out.size += static_cast<size_t>(n);
  }
}

// Calls `line(text, number)` for each line, numbered from 1: lines end at
// "\n" with a "\r" before it removed, and a final "\n" ends the last line
// rather than starting an empty one.
template <typename F>
bool for_each_line(std::string_view text, F&& line) {
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    if (!line(current, ++number)) return false;
  }
  return true;
}

// A coordinate in decimal notation, a leading "+" allowed; it must be finite
// and lie within ±limit.
Result<double> parse_coordinate(std::string_view text, std::string_view what, double limit) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || (digits.starts_with('-') && text.starts_with('+')) || ec != std::errc() ||
      end != digits.data() + digits.size() || !std::isfinite(value))
    return fail(std::string(what) + " \"" + std::string(text) + "\" is not a number");
  if (std::fabs(value) > limit)
    return fail(std::string(what) + " " + std::string(text) + " lies outside -" + std::to_string(int(limit)) + " to " +
                std::to_string(int(limit)));
  return value;
}

// Decimal digits with an optional "+"; anything else, or more than fits 32
// bits, reads as 0 (a population is never a reason to refuse the table).
uint32_t parse_population(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

std::optional<std::string_view> present(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

Result<PlaceEntry> parse_place_line(std::string_view line, size_t number) {
  std::array<std::string_view, 9> columns;
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    if (count < columns.size()) columns[count] = line.substr(start, tab - start);
    ++count;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (count != 8 && count != 9)
    return fail("places.tsv line " + std::to_string(number) + " has " + std::to_string(count) + " fields");
  auto latitude = parse_coordinate(columns[0], "latitude", 90);
  auto longitude = latitude ? parse_coordinate(columns[1], "longitude", 180) : latitude;
  if (!longitude) return fail_with(std::move(longitude.error()), "line " + std::to_string(number));
  PlaceEntry entry;
  entry.name = columns[2];
  entry.ascii = present(columns[3]);
  entry.region = present(columns[4]);
  entry.country = columns[5];
  entry.population = parse_population(columns[6]);
  entry.district = columns[7] == "PPLX";
  if (count == 9) entry.zone = present(columns[8]);
  entry.latitude = *latitude;
  entry.longitude = *longitude;
  return entry;
}

int32_t cell_of(double degrees) { return static_cast<int32_t>(std::floor(degrees)); }

// Longitude cells wrap, so a search crosses the 180° meridian.
int32_t wrap_longitude_cell(int32_t cell) {
  int32_t r = (cell + 180) % 360;
  if (r < 0) r += 360;
  return r - 180;
}

// Longitude cells either way that a search of `radius_km` spans at this latitude.
int32_t longitude_reach(double radius_km, double cos_latitude) {
  const double cells = std::ceil(radius_km / (111.0 * std::max(cos_latitude, 0.05)));
  return static_cast<int32_t>(std::min(cells, 180.0));
}

// The position searched from, in the forms every distance needs.
struct Origin {
  double latitude, lat_rad, lon_rad, cos_lat;
  int32_t lat_cell, lon_cell;
};

double distance_km(const Origin& o, const PlacesTable& table, uint32_t index) {
  const PlaceEntry& p = table.entries[index];
  const double dlat = std::sin((p.latitude * kRadiansPerDegree - o.lat_rad) / 2);
  const double dlon = std::sin((p.longitude * kRadiansPerDegree - o.lon_rad) / 2);
  const double h = dlat * dlat + o.cos_lat * table.cos_latitude[index] * dlon * dlon;
  return kEarthDiameterKm * std::asin(std::min(std::sqrt(h), 1.0));
}

// One search's best so far: replaced only by a strictly better one, so on a
// tie the entry visited first stays.
struct Best {
  int64_t index = -1;
  double score = 0;  // distance for the nearest, population for the largest
  void nearer(uint32_t candidate, double distance) {
    if (index < 0 || distance < score) index = candidate, score = distance;
  }
  void larger(uint32_t candidate, double population) {
    if (index < 0 || population > score) index = candidate, score = population;
  }
  const PlaceEntry* entry(const PlacesTable& table) const { return index < 0 ? nullptr : &table.entries[index]; }
};

// Visits the cells of a search with latitude reach `k` and longitude reach
// `m`, latitude outer and longitude inner, both ascending, and each cell's
// entries in file order; `visit` also learns how far the cell lies from the
// origin's cell in longitude. Entries whose latitude alone puts them beyond
// `radius_km` are passed over unseen: no distance along the sphere is
// shorter than the one along the meridian.
template <typename F>
void visit_cells(const PlacesTable& table, const Origin& o, int32_t k, int32_t m, double radius_km, F&& visit) {
  // A hair wider than the radius, so rounding never hides an entry within it.
  const double reach = (radius_km + 0.001) / (kEarthDiameterKm / 2) / kRadiansPerDegree;
  for (int32_t lat = o.lat_cell - k; lat <= o.lat_cell + k; ++lat)
    for (int32_t c = o.lon_cell - m; c <= o.lon_cell + m; ++c)
      if (const auto* cell = table.grid.find(lat, wrap_longitude_cell(c)))
        for (uint32_t index : *cell)
          if (std::fabs(table.entries[index].latitude - o.latitude) <= reach) visit(index, std::abs(c - o.lon_cell));
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool place_hold_allows_work(const agent::IndexControl& control) {
  while (control.is_held() && !control.wait_for_stop(std::chrono::milliseconds(100))) {
  }
  return !control.is_stopping();
}

Result<int64_t> store_batch(db::Connection& conn, const PlacesTable& table,
                            const std::vector<db::PlaceWorkItem>& batch) {
  MORVEL_TRY(auto tx, db::Transaction::begin(conn, /*immediate=*/false));
  MORVEL_TRY(auto insert, conn.prepare(
                              "INSERT OR REPLACE INTO photo_place "
                              "(photo_id, district, town, town_ascii, city, city_ascii, region, country, zone) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (const db::PlaceWorkItem& photo : batch) {
    const db::PlaceNames names = place_names_for(table, photo.lat, photo.lon);
    insert.bind(1, photo.photo_id)
        .bind(2, names.district)
        .bind(3, names.town)
        .bind(4, names.town_ascii)
        .bind(5, names.city)
        .bind(6, names.city_ascii)
        .bind(7, names.region)
        .bind(8, names.country)
        .bind(9, names.zone);
    MORVEL_TRY_VOID(insert.run());
    MORVEL_TRY_VOID(insert.reset());
  }
  MORVEL_TRY_VOID(tx.commit());
  return static_cast<int64_t>(batch.size());
}

}  // namespace

std::optional<std::string> places_build_id(std::string_view build_text) {
  std::optional<std::string> id;
  for_each_line(build_text, [&](std::string_view line, size_t) {
    if (!line.starts_with(kBuildPrefix)) return true;
    id = std::string(line);
    return false;
  });
  return id;
}

Result<PlacesTable> load_places(const std::filesystem::path& folder) {
  MORVEL_TRY(FileText build, read_file(folder / "BUILD"));
  auto id = places_build_id(build.view());
  if (!id) return fail("BUILD names no places.tsv");
  MORVEL_TRY(FileText places, read_file(folder / "places.tsv"));

  PlacesTable table;
  table.build = std::move(*id);
  const std::string_view text = places.view();
  size_t lines = 1;
  for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(at, '\n', text.data() + text.size() - at)));
       ++at)
    ++lines;
  table.entries.reserve(lines);
  std::optional<Error> failure;
  for_each_line(text, [&](std::string_view line, size_t number) {
    auto entry = parse_place_line(line, number);
    if (!entry) {
      failure = std::move(entry.error());
      return false;
    }
    table.entries.push_back(*entry);
    return true;
  });
  if (failure) return fail(std::move(*failure));
  table.text = std::move(places.bytes);

  table.cos_latitude.reserve(table.entries.size());
  for (uint32_t i = 0; i < table.entries.size(); ++i) {
    const PlaceEntry& entry = table.entries[i];
    table.cos_latitude.push_back(std::cos(entry.latitude * kRadiansPerDegree));
    table.grid.cells[PlaceGrid::key(cell_of(entry.latitude), cell_of(entry.longitude))].push_back(i);
  }
  return table;
}

db::PlaceNames place_names_for(const PlacesTable& table, double latitude, double longitude) {
  // A latitude beyond the poles, or a position that is no number, lies
  // nowhere: searching from it would only find wrong places.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90) return {};
  const double lat_rad = latitude * kRadiansPerDegree;
  const Origin o{latitude, lat_rad, longitude * kRadiansPerDegree, std::cos(lat_rad), cell_of(latitude), cell_of(longitude)};

  // The district, town and city searches share their latitude reach, so one
  // visit of the town's cells (the widest of the three) serves all three;
  // each search still looks only at its own cells, in the same order.
  const int32_t reach_district = longitude_reach(2, o.cos_lat);
  const int32_t reach_town = longitude_reach(40, o.cos_lat);
  const int32_t reach_city = longitude_reach(30, o.cos_lat);
  Best district, town, city;
  visit_cells(table, o, 1, reach_town, 40, [&](uint32_t index, int32_t lon_offset) {
    const PlaceEntry& p = table.entries[index];
    const double d = distance_km(o, table, index);
    if (p.district) {
      if (lon_offset <= reach_district && d <= 2) district.nearer(index, d);
      return;
    }
    if (d <= 40) town.nearer(index, d);
    if (lon_offset <= reach_city && p.population >= 100000 && d <= 30) city.larger(index, p.population);
  });

  const PlaceEntry* t = town.entry(table);
  // The surroundings answer only what the town cannot.
  Best around;
  if (!t || !t->region || !t->zone)
    visit_cells(table, o, 3, longitude_reach(300, o.cos_lat), 300, [&](uint32_t index, int32_t) {
      const double d = distance_km(o, table, index);
      if (d <= 300) around.nearer(index, d);
    });
  const PlaceEntry* a = around.entry(table);
  const PlaceEntry* b = district.entry(table);
  const PlaceEntry* c = city.entry(table);

  db::PlaceNames names;
  if (b) names.district = std::string(b->name);
  if (t) {
    names.town = std::string(t->name);
    names.town_ascii = owned(t->ascii);
  }
  if (c && !(t && c->name == t->name)) {
    names.city = std::string(c->name);
    names.city_ascii = owned(c->ascii);
  }
  names.region = owned(t && t->region ? t->region : a ? a->region : std::nullopt);
  if (t) names.country = std::string(t->country);
  else if (a) names.country = std::string(a->country);
  names.zone = owned(t && t->zone ? t->zone : a ? a->zone : std::nullopt);
  return names;
}

Result<void> name_places(db::Connection& conn, const std::filesystem::path& folder,
                         const agent::IndexControl& control) {
  MORVEL_TRY(auto first, db::photos_needing_place(conn, 1));
  if (first.empty()) {
    // Nothing to name: only a new build can make work, by naming every photo again.
    auto build = read_file(folder / "BUILD");
    if (!build) return {};
    auto id = places_build_id(build->view());
    if (!id) return {};
    MORVEL_TRY(bool changed, db::reset_places_for_build(conn, *id));
    if (!changed) return {};
  }

  auto table = load_places(folder);
  if (!table) {
    log_event(LogLevel::Info, log_target::kPlaces, "no place names in this build",
              {field_error("reason", table.error())});
    return {};
  }
  MORVEL_TRY_VOID(db::reset_places_for_build(conn, table->build));

  int64_t named = 0;
  while (place_hold_allows_work(control)) {
    MORVEL_TRY(auto batch, db::photos_needing_place(conn, kNamingBatch));
    if (batch.empty()) break;
    MORVEL_TRY(int64_t stored, store_batch(conn, *table, batch));
    named += stored;
  }
  if (named > 0)
    log_event(LogLevel::Info, log_target::kIndexer, "named where photos were taken", {field("named", named)});
  return {};
}

}  // namespace morvel::scan
