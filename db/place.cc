#include "db/place.h"

#include "db/settings.h"

namespace morvel::db {

Result<bool> reset_places_for_build(Connection& conn, std::string_view identity) {
  MORVEL_TRY(auto built, get_setting(conn, kPlacesBuild));
  if (built && *built == identity) return false;
  // Not one transaction on purpose: when the store fails after the delete, the
  // old identity stays and the next call clears the rows again.
  MORVEL_TRY_VOID(conn.execute("DELETE FROM photo_place"));
  MORVEL_TRY_VOID(set_setting(conn, kPlacesBuild, identity));
  return true;
}

Result<std::vector<PlaceWorkItem>> photos_needing_place(Connection& conn, int64_t limit) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT p.id, p.gps_lat, p.gps_lon FROM photo p "
                            "WHERE p.gps_lat IS NOT NULL AND p.gps_lon IS NOT NULL "
                            "AND NOT EXISTS (SELECT 1 FROM photo_place pp WHERE pp.photo_id = p.id) "
                            "ORDER BY p.id LIMIT ?1"));
  stmt.bind(1, limit);
  std::vector<PlaceWorkItem> out;
  for (;;) {
    MORVEL_TRY(bool row, stmt.step());
    if (!row) break;
    out.push_back({stmt.column_int64(0), stmt.column_double(1), stmt.column_double(2)});
  }
  return out;
}

Result<std::optional<std::string>> photo_zone(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT zone FROM photo_place WHERE photo_id = ?1"));
  stmt.bind(1, photo_id);
  MORVEL_TRY(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return stmt.column_opt_text(0);
}

Result<std::optional<PlaceNames>> photo_place_names(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT district, town, town_ascii, city, city_ascii, region, country, zone "
                            "FROM photo_place WHERE photo_id = ?1"));
  stmt.bind(1, photo_id);
  MORVEL_TRY(bool row, stmt.step());
  if (!row) return std::optional<PlaceNames>();
  return std::optional<PlaceNames>(PlaceNames{stmt.column_opt_text(0), stmt.column_opt_text(1),
                                              stmt.column_opt_text(2), stmt.column_opt_text(3),
                                              stmt.column_opt_text(4), stmt.column_opt_text(5),
                                              stmt.column_opt_text(6), stmt.column_opt_text(7)});
}

Result<std::optional<CaptureFacts>> photo_capture_facts(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT camera_make, camera_model, gps_lat, gps_lon, captured_offset_min "
                            "FROM photo WHERE id = ?1"));
  stmt.bind(1, photo_id);
  MORVEL_TRY(bool row, stmt.step());
  if (!row) return std::optional<CaptureFacts>();
  return std::optional<CaptureFacts>(CaptureFacts{stmt.column_opt_text(0), stmt.column_opt_text(1),
                                                  stmt.column_opt_double(2), stmt.column_opt_double(3),
                                                  stmt.column_opt_int64(4)});
}

}  // namespace morvel::db
