// People, faces and suggested memories: people, namePerson, mergePeople,
// personFaces, rejectFace, suggestions and dismissSuggestion. Naming and
// merging change the names the log scrubber hides, so both refresh them.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/serve/handler.h"
#include "agent/serve/photo_record.h"
#include "agent/log/scrub.h"
#include "db/face.h"
#include "db/photos.h"
#include "db/suggest.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

using proto::Json;

// The photos of the listed ids, each read once, by id.
Result<proto::PhotoMap> photos_of(db::Connection& conn, std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  MORVEL_TRY(auto rows, db::photo_rows(conn, ids));
  std::vector<proto::Photo> photos;
  photos.reserve(rows.size());
  for (const auto& row : rows) photos.push_back(photo_from_row(row));
  return proto::photos_by_id(std::move(photos));
}

Result<proto::PhotoMap> face_photos(db::Connection& conn, const std::vector<db::FaceSample>& faces) {
  std::vector<int64_t> ids;
  for (const auto& f : faces) ids.push_back(f.photo_id);
  return photos_of(conn, std::move(ids));
}

Result<proto::PhotoMap> group_photos(db::Connection& conn, const std::vector<db::FaceGroupSummary>& groups) {
  std::vector<int64_t> ids;
  for (const auto& g : groups) {
    for (const auto& f : g.samples) ids.push_back(f.photo_id);
  }
  return photos_of(conn, std::move(ids));
}

proto::FaceBox face_box(const db::FaceSample& f) {
  return {f.face_id, f.photo_id, f.x, f.y, f.width, f.height};
}

// The faces whose photo is still in the index, in the given order.
Json faces_json(const std::vector<db::FaceSample>& faces, const proto::PhotoMap& photos) {
  std::vector<Json> out;
  for (const auto& f : faces) {
    if (auto j = proto::face_json(face_box(f), photos)) out.push_back(std::move(*j));
  }
  return proto::to_json_array(out);
}

Json person_json(const db::FaceGroupSummary& g, const proto::PhotoMap& photos) {
  return Json{{"faces", g.face_count},
              {"id", g.id},
              {"name", g.name ? Json(*g.name) : Json(nullptr)},
              {"photos", g.photo_count},
              {"samples", faces_json(g.samples, photos)}};
}

Json suggestion_json(const db::MemorySuggestion& s, const std::vector<int64_t>& samples,
                     const proto::PhotoMap& photos) {
  std::vector<Json> sample_records;
  for (int64_t id : samples) {
    auto it = photos.find(id);
    if (it != photos.end()) sample_records.push_back(proto::photo_json(it->second));
  }
  return Json{{"end", s.end},
              {"ids", s.photos},
              {"key", s.key},
              {"kind", std::string(db::suggestion_kind_name(s.kind))},
              {"people", proto::texts_to_json(s.people)},
              {"place", s.place ? Json(*s.place) : Json(nullptr)},
              {"samples", proto::to_json_array(sample_records)},
              {"start", s.start}};
}

}  // namespace

// At most four photo ids spread over the suggestion: positions k × n / 4 for
// k = 0..3 (rounded down) when there are four or more, else all of them.
std::vector<int64_t> suggestion_samples(const std::vector<int64_t>& ids) {
  if (ids.size() < 4) return ids;
  std::vector<int64_t> out;
  for (size_t k = 0; k < 4; ++k) out.push_back(ids[k * ids.size() / 4]);
  return out;
}

void add_people_methods(MethodTable& table) {
  using namespace proto::call;

  table.on<People>([](HandlerContext& ctx, const People&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto groups, db::list_face_groups(*ctx.read_only));
    MORVEL_TRY(auto photos, group_photos(*ctx.read_only, groups));
    std::vector<Json> out;
    out.reserve(groups.size());
    for (const auto& g : groups) out.push_back(person_json(g, photos));
    return proto::to_json_array(out);
  });

  table.on<NamePerson>([](HandlerContext& ctx, const NamePerson& c, db::Connection& rw) -> Result<Json> {
    // Naming a group that is not there would otherwise answer as if it worked.
    MORVEL_TRY(bool exists, db::face_group_exists(rw, c.params.id));
    if (!exists) return fail("no person has the id " + std::to_string(c.params.id));
    MORVEL_TRY(auto taken_by, db::name_face_group(rw, c.params.id, c.params.name));
    if (taken_by) return Json{{"named", false}, {"takenBy", *taken_by}};
    refresh_scrub_names(rw, ctx.services.out);
    return Json{{"named", true}};
  });

  table.on<MergePeople>([](HandlerContext& ctx, const MergePeople& c, db::Connection& rw) -> Result<Json> {
    // Merging into a group that is not there would delete a person without
    // faces (a named one stays when its faces are gone) and answer success;
    // merging from one that is not there would answer success for nothing.
    {
      MORVEL_TRY(auto tx, db::Transaction::begin(rw));
      for (int64_t id : {c.params.from, c.params.into}) {
        MORVEL_TRY(bool exists, db::face_group_exists(rw, id));
        if (!exists) return fail("no person has the id " + std::to_string(id));
      }
      MORVEL_TRY_VOID(db::merge_face_groups(rw, c.params.from, c.params.into));
      MORVEL_TRY_VOID(tx.commit());
    }
    refresh_scrub_names(rw, ctx.services.out);
    return Json{{"merged", true}};
  });

  table.on<PersonFaces>([](HandlerContext& ctx, const PersonFaces& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto faces, db::faces_of_group(*ctx.read_only, c.params.id));
    MORVEL_TRY(auto photos, face_photos(*ctx.read_only, faces));
    return faces_json(faces, photos);
  });

  table.on<RejectFace>([](HandlerContext&, const RejectFace& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY_VOID(db::reject_face(rw, c.params.face, c.params.group));
    return Json{{"rejected", true}};
  });

  table.on<Suggestions>([](HandlerContext& ctx, const Suggestions&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto suggestions, db::memory_suggestions(*ctx.read_only));
    std::vector<std::vector<int64_t>> samples;
    std::vector<int64_t> all;
    for (const auto& s : suggestions) {
      samples.push_back(suggestion_samples(s.photos));
      all.insert(all.end(), samples.back().begin(), samples.back().end());
    }
    MORVEL_TRY(auto photos, photos_of(*ctx.read_only, std::move(all)));
    std::vector<Json> out;
    out.reserve(suggestions.size());
    for (size_t i = 0; i < suggestions.size(); ++i) out.push_back(suggestion_json(suggestions[i], samples[i], photos));
    return proto::to_json_array(out);
  });

  table.on<DismissSuggestion>([](HandlerContext&, const DismissSuggestion& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY_VOID(db::dismiss_suggestion(rw, c.params.key));
    return Json{{"dismissed", true}};
  });
}

}  // namespace morvel::agent
