// What a client keeps of its own: the history of queries, saved searches,
// tags on photos and memories. Reads use the read-only connection; every
// method that changes something writes through the read-write one.
#include <algorithm>
#include <string>

#include "agent/serve/handler.h"
#include "agent/serve/photo_record.h"
#include "core/log.h"
#include "db/collections.h"
#include "db/history.h"
#include "db/lib.h"
#include "db/photos.h"
#include "db/tags.h"
#include "proto/message.h"
#include "proto/results.h"
#include "search/lib.h"

namespace morvel::agent {
namespace {

using proto::Json;

// The most entries and tags a list may ask for.
constexpr uint64_t kHistoryCap = 100;
constexpr uint64_t kTagsCap = 1000;

// Clamps the client's limit to the cap before the cast to int64_t. Because the min comes first,
// even UINT64_MAX becomes 1000 for tags, and the cast never sees a value past the signed range.
int64_t capped(uint64_t requested, uint64_t cap) { return static_cast<int64_t>(std::min(requested, cap)); }

Json history_entry_json(const db::HistoryEntry& e) { return Json{{"query", e.query}, {"usedAt", e.used_at}}; }

Json saved_search_json(const db::SavedSearch& s) {
  // The filter is handed back as it was stored (a synced one may be of any
  // JSON kind); a stored text that does not read as JSON is shown as the
  // empty filter.
  auto parsed = proto::parse_json_line(s.filter);
  Json filter = parsed ? std::move(*parsed) : Json::object();
  return Json{{"filter", std::move(filter)}, {"name", s.name}, {"query", s.query}, {"savedAt", s.saved_at}};
}

// The cover is null when the memory has no cover id, or when that id has no entry in covers. The
// order word is the text form of the memory's sort.
Json collection_json(const db::CollectionSummary& m, const proto::PhotoMap& covers) {
  Json cover(nullptr);
  if (m.cover) {
    if (auto it = covers.find(*m.cover); it != covers.end()) cover = proto::photo_json(it->second);
  }
  return Json{{"cover", std::move(cover)},
              {"createdAt", m.created_at},
              {"id", m.id},
              {"name", m.name},
              {"order", std::string(db::collection_sort_word(m.sort))},
              {"photos", m.photo_count}};
}

// Reads every memory, then fetches all their cover photos in one photo_rows call rather than one
// call per memory. Each memory then finds its cover by id in the resulting map. cover_ids is not
// deduplicated: in the test, two memories both cover with photo 2.
Result<Json> list_collections_json(db::Connection& conn) {
  // Any failing read returns its error at once, so a partial list is never sent.
  MORVEL_TRY(auto memories, db::list_collections(conn));
  std::vector<int64_t> cover_ids;
  for (const auto& m : memories) {
    if (m.cover) cover_ids.push_back(*m.cover);
  }
  MORVEL_TRY(auto rows, db::photo_rows(conn, cover_ids));
  std::vector<proto::Photo> photos;
  photos.reserve(rows.size());
  for (const db::PhotoRow& row : rows) photos.push_back(photo_from_row(row));
  proto::PhotoMap covers = proto::photos_by_id(std::move(photos));
  std::vector<Json> list;
  list.reserve(memories.size());
  for (const auto& m : memories) list.push_back(collection_json(m, covers));
  return proto::to_json_array(list);
}

// Makes the memory with its photos, or nothing: all of it is one
// transaction, so a failed request never leaves a half-made memory behind
// (and, failing, is not reported to sync either).
Result<Json> create_collection_whole(db::Connection& rw, const proto::WithNewCollection& p) {
  // One timestamp serves both the memory's creation time and the time its photos were added.
  const int64_t now = db::unix_now();
  // Every MORVEL_TRY below returns early on failure, so tx is never committed. The test where
  // inserting the photos fails finds no memory left afterwards.
  MORVEL_TRY(auto tx, db::Transaction::begin(rw));
  MORVEL_TRY(int64_t id, db::create_collection(rw, p.name, now));
  MORVEL_TRY(int64_t added, db::add_to_collection(rw, id, p.ids, now));
  // The stored name may differ from the requested one ("  Empty   one " is stored as "Empty one").
  // It is therefore read back from the list inside the transaction. If the id is somehow absent
  // from the list, the requested name is returned as given.
  MORVEL_TRY(auto memories, db::list_collections(rw));
  std::string name = p.name;
  for (const auto& m : memories) {
    if (m.id == id) name = m.name;
  }
  MORVEL_TRY_VOID(tx.commit());
  return Json{{"added", added}, {"id", id}, {"name", name}};
}

}  // namespace

// Each handler receives the context, the parsed call and the read-write connection. The listing
// handlers ignore that connection and read through ctx.read_only instead.
void add_keep_methods(MethodTable& table) {
  using namespace proto::call;

  // ---- query history ----

  table.on<History>([](HandlerContext& ctx, const History& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto entries, db::recent_queries(*ctx.read_only, capped(c.params.limit, kHistoryCap)));
    std::vector<Json> list;
    list.reserve(entries.size());
    for (const auto& e : entries) list.push_back(history_entry_json(e));
    return proto::to_json_array(list);
  });

  table.on<RememberQuery>([](HandlerContext&, const RememberQuery& c, db::Connection& rw) -> Result<Json> {
    // The history offers its queries to be searched again.
    MORVEL_TRY_VOID(search::check_query(c.params.query));
    // check_query runs before this write, so a query it refuses stores nothing.
    MORVEL_TRY_VOID(db::remember_query(rw, c.params.query, db::unix_now()));
    return Json{{"remembered", true}};
  });

  table.on<ForgetQuery>([](HandlerContext&, const ForgetQuery& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(int64_t n, db::forget_query(rw, c.params.query));
    return Json{{"forgotten", n}};
  });

  table.on<ClearHistory>([](HandlerContext&, const ClearHistory&, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(int64_t n, db::clear_query_history(rw));
    // Only the count is logged, never the queries themselves.
    log_event(LogLevel::Info, "morvel_agent", "search history cleared", {{"cleared", std::to_string(n)}});
    return Json{{"cleared", n}};
  });

  // ---- saved searches ----

  table.on<SavedSearches>([](HandlerContext& ctx, const SavedSearches&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto saved, db::list_saved_searches(*ctx.read_only));
    std::vector<Json> list;
    list.reserve(saved.size());
    for (const auto& s : saved) list.push_back(saved_search_json(s));
    return proto::to_json_array(list);
  });

  table.on<SaveSearch>([](HandlerContext&, const SaveSearch& c, db::Connection& rw) -> Result<Json> {
    const auto& p = c.params;
    // A saved query is searched again later: one the search would refuse is
    // refused now, in the search's own words.
    MORVEL_TRY_VOID(search::check_query(p.query));
    // Any filter that is not a JSON object is stored as "{}", including null and arrays. The test
    // saves null and [1] and reads back {} for both.
    std::string filter = p.filter.is_object() ? proto::json_text(p.filter) : "{}";
    // save_search returns the name as stored, and the reply echoes it: " Red  cars " comes back as
    // "Red cars".
    MORVEL_TRY(std::string name, db::save_search(rw, p.name, p.query, filter, db::unix_now()));
    return Json{{"name", name}};
  });

  table.on<ForgetSavedSearch>([](HandlerContext&, const ForgetSavedSearch& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(int64_t n, db::forget_saved_search(rw, c.params.name));
    return Json{{"forgotten", n}};
  });

  // ---- tags ----

  table.on<TagPhoto>([](HandlerContext&, const TagPhoto& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(auto tag, db::tag_photo(rw, c.params.id, c.params.name));
    // When tag_photo yields no tag, the reply carries a null name. The test shows this for a name
    // of only spaces.
    return Json{{"name", tag ? Json(*tag) : Json(nullptr)}};
  });

  table.on<UntagPhoto>([](HandlerContext&, const UntagPhoto& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(int64_t n, db::untag_photo(rw, c.params.id, c.params.name));
    return Json{{"removed", n}};
  });

  table.on<Tags>([](HandlerContext& ctx, const Tags& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(auto names, db::top_tags(*ctx.read_only, capped(c.params.limit, kTagsCap)));
    return proto::texts_to_json(names);
  });

  // ---- memories ----

  table.on<Collections>([](HandlerContext& ctx, const Collections&, db::Connection&) -> Result<Json> {
    // The listing reads through the read-only connection, like the other reads here.
    return list_collections_json(*ctx.read_only);
  });

  table.on<CreateCollection>([](HandlerContext&, const CreateCollection& c, db::Connection& rw) -> Result<Json> {
    return create_collection_whole(rw, c.params);
  });

  table.on<RenameCollection>([](HandlerContext&, const RenameCollection& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(std::string name, db::rename_collection(rw, c.params.id, c.params.name));
    return Json{{"name", name}};
  });

  table.on<ForgetCollection>([](HandlerContext&, const ForgetCollection& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(int64_t n, db::delete_collection(rw, c.params.id));
    return Json{{"forgotten", n}};
  });

  table.on<AddToCollection>([](HandlerContext&, const AddToCollection& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(int64_t n, db::add_to_collection(rw, c.params.id, c.params.ids, db::unix_now()));
    return Json{{"added", n}};
  });

  table.on<RemoveFromCollection>(
      [](HandlerContext&, const RemoveFromCollection& c, db::Connection& rw) -> Result<Json> {
        MORVEL_TRY(int64_t n, db::remove_from_collection(rw, c.params.id, c.params.ids));
        return Json{{"removed", n}};
      });

  table.on<SetCollectionOrder>([](HandlerContext&, const SetCollectionOrder& c, db::Connection& rw) -> Result<Json> {
    // An order word that parse_collection_order does not know is refused before any write. The
    // test refuses "Newest" but accepts "oldest", so the match is case-sensitive.
    auto sort = db::parse_collection_order(c.params.order);
    if (!sort) return fail("no such order: " + c.params.order);
    MORVEL_TRY_VOID(db::set_collection_order(rw, c.params.id, *sort));
    // The reply gives the word for the parsed order rather than echoing the client's text.
    return Json{{"order", std::string(db::collection_sort_word(*sort))}};
  });

  table.on<MoveInCollection>([](HandlerContext&, const MoveInCollection& c, db::Connection& rw) -> Result<Json> {
    // The position word is checked first, so an unknown one such as "top" changes nothing, not
    // even the memory's order.
    auto to = proto::parse_move_position(c.params.to);
    if (!to) return fail("nowhere called " + c.params.to);
    // The parsed position reaches db::MovePosition through a static_cast, so the two sets of
    // values must stay in step.
    MORVEL_TRY(auto order,
               db::move_in_collection(rw, c.params.id, c.params.ids, static_cast<db::MovePosition>(*to)));
    // After a move the memory is in its own order, so the reply reports "own" and the photo count
    // of the order move_in_collection returns (3 in the test).
    return Json{{"order", "own"}, {"photos", static_cast<int64_t>(order.size())}};
  });
}

}  // namespace morvel::agent
