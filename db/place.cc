/*
 * Keeps per-photo place data. reset_places_for_build wipes every photo_place row when the stored
 * places.build identity differs, which puts every photo with a position back into the queue that
 * photos_needing_place reads. The other functions read one photo's zone, names or capture facts,
 * each giving nothing when its row is absent.
 */
#include "db/place.h"

#include "db/rows.h"
#include "db/settings.h"

namespace morvel::db {

Result<bool> reset_places_for_build(Connection& conn, std::string_view identity) {
  MORVEL_TRY(auto built, get_setting(conn, kPlacesBuild));
  // A matching identity means the rows were made from this data, so nothing is cleared and false
  // is returned; an absent setting always clears.
  if (built && *built == identity) return false;
  // Not one transaction on purpose: when the store fails after the delete, the
  // old identity stays and the next call clears the rows again.
  MORVEL_TRY_VOID(conn.execute("DELETE FROM photo_place"));
  MORVEL_TRY_VOID(set_setting(conn, kPlacesBuild, identity));
  return true;
}

// A photo needs both coordinates. One with a place row, even an all-NULL one, is done. Ordering by
// id makes successive batches take the lowest ids first.
Result<std::vector<PlaceWorkItem>> photos_needing_place(Connection& conn, int64_t limit) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT p.id, p.gps_lat, p.gps_lon FROM photo p "
                            "WHERE p.gps_lat IS NOT NULL AND p.gps_lon IS NOT NULL "
                            "AND NOT EXISTS (SELECT 1 FROM photo_place pp WHERE pp.photo_id = p.id) "
                            "ORDER BY p.id LIMIT ?1"));
  stmt.bind(1, limit);
  // r.real takes INTEGER values as well as REAL ones and converts them, so either storage of a
  // coordinate reads.
  return collect_rows(stmt, [](const Row& r) -> Result<PlaceWorkItem> {
    MORVEL_TRY(int64_t id, r.int64(0));
    MORVEL_TRY(double lat, r.real(1));
    MORVEL_TRY(double lon, r.real(2));
    return PlaceWorkItem{id, lat, lon};
  });
}

Result<std::optional<std::string>> photo_zone(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT zone FROM photo_place WHERE photo_id = ?1"));
  stmt.bind(1, photo_id);
  MORVEL_TRY(auto zone, first_row(stmt, [](const Row& r) { return r.opt_text(0); }));
  // first_row gives an optional of an optional. No place row and a row with a NULL zone both
  // collapse to nothing here, so callers cannot tell them apart.
  return zone.value_or(std::nullopt);
}

Result<std::optional<PlaceNames>> photo_place_names(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT district, town, town_ascii, city, city_ascii, region, country, zone "
                            "FROM photo_place WHERE photo_id = ?1"));
  stmt.bind(1, photo_id);
  return first_row(stmt, [](const Row& r) -> Result<PlaceNames> {
    PlaceNames names;
    // The pointers follow the SELECT's column order, so the two lists must change together; the
    // loop bound 8 is their length.
    std::optional<std::string>* fields[] = {&names.district, &names.town, &names.town_ascii, &names.city,
                                            &names.city_ascii, &names.region, &names.country, &names.zone};
    for (int col = 0; col < 8; ++col) {
      MORVEL_TRY(*fields[col], r.opt_text(col));
    }
    return names;
  });
}

Result<std::optional<CaptureFacts>> photo_capture_facts(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT camera_make, camera_model, gps_lat, gps_lon, captured_offset_min "
                            "FROM photo WHERE id = ?1"));
  stmt.bind(1, photo_id);
  // A photo whose columns are all NULL still gives a CaptureFacts with every field empty; only a
  // missing photo gives nothing.
  return first_row(stmt, [](const Row& r) -> Result<CaptureFacts> {
    CaptureFacts facts;
    MORVEL_TRY(facts.camera_make, r.opt_text(0));
    MORVEL_TRY(facts.camera_model, r.opt_text(1));
    MORVEL_TRY(facts.gps_lat, r.opt_real(2));
    MORVEL_TRY(facts.gps_lon, r.opt_real(3));
    MORVEL_TRY(facts.captured_offset_min, r.opt_int64(4));
    return facts;
  });
}

}  // namespace morvel::db
