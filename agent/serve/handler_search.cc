// Finding and looking at photos: search, timeline, filterChoices, photo and
// photoDetails. All of them only read, on the read-only connection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "agent/serve/handler.h"
#include "agent/upkeep/upkeep.h"
#include "agent/upkeep/library.h"
#include "agent/serve/photo_record.h"
#include "agent/serve/search_filter.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/collections.h"
#include "db/photos.h"
#include "db/place.h"
#include "db/tags.h"
#include "db/text.h"
#include "proto/results.h"
#include "scan/colour_words.h"
#include "search/lib.h"

namespace morvel::agent {
namespace {

using proto::Json;

// A page never holds more photos than this, whatever the client asks.
constexpr uint64_t kMaxPage = 200;

// Milliseconds from since to now on the steady clock, so a change of the wall clock during a
// search cannot skew the logged took_ms.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The client's filter with the folders being removed left out.
db::PhotoFilter shown_filter(const HandlerContext& ctx, const proto::FilterParams& params) {
  db::PhotoFilter filter = photo_filter_from_params(params);
  // Without an upkeep service no folder is excluded; with one, its hidden folders are dropped from
  // every search and timeline that goes through here.
  if (ctx.services.upkeep) filter.excluded_folders = hidden_folder_ids(*ctx.services.upkeep);
  return filter;
}

// Counts runs of non-blank characters, where only the six ASCII whitespace bytes count as blank;
// for example " beach  summer " gives 2. Only the count reaches the log, never the query text.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Formats months for the log, for example {6, 7, 8} gives "[6, 7, 8]" and an empty list gives
// "[]".
std::string months_text(const std::vector<uint32_t>& months) {
  std::string out = "[";
  for (size_t i = 0; i < months.size(); ++i) out += (i ? ", " : "") + std::to_string(months[i]);
  return out + "]";
}

// Eight bytes hold '#', six hex digits and the terminator; for example (0, 128, 128) gives
// "#008080".
std::string hex_colour(uint8_t r, uint8_t g, uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
  return text;
}

// An absent value becomes JSON null rather than a missing key, so every reply carries the same
// keys.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Only search results carry why and score; the photo method leaves them at their defaults, which
// the tests see as [] and 0.0.
proto::Photo found_photo(const search::FoundPhoto& found) {
  proto::Photo photo = photo_from_row(found.row);
  photo.why = found.why;
  photo.score = found.score;
  return photo;
}

Result<Json> run_search_method(HandlerContext& ctx, const proto::SearchParams& p) {
  // The query is checked before any model is loaded, so a refused query never costs a text tower
  // load.
  MORVEL_TRY_VOID(search::check_query(p.query));
  const SearchServices& services = ctx.services.search;
  if (services.start_signature_loader) services.start_signature_loader(ctx.services.index_path);

  search::SearchRequest request;
  request.filter = shown_filter(ctx, p.filter);
  // For example a limit of 500 becomes 200; a limit of 0 returns no photos but still counts
  // matches.
  request.limit = std::min(p.limit, kMaxPage);
  request.offset = p.offset;
  request.hemisphere = ctx.hemisphere;
  // Without a faces_ready callback the search runs as if faces were not ready.
  request.faces_ready = services.faces_ready && services.faces_ready(ctx.services.models_path, *ctx.read_only);

  // The slot stays locked until the reply is built, so the idle release
  // cannot let the tower go in the middle of a search.
  std::unique_lock<std::mutex> slot_lock;
  std::shared_ptr<search::TextTower> tower;
  if (const auto& slot = services.text_tower_slot) {
    slot_lock = std::unique_lock(slot->mutex);
    // A tower is loaded only when the slot holds none, the query is not blank after Unicode
    // trimming and a loader exists; a load that returns null leaves the slot empty, so the next
    // query with words tries again.
    if (!slot->tower && !trim_unicode_space(p.query).empty() && services.load_text_tower) {
      slot->tower = services.load_text_tower(ctx.services.models_path);
      // last_use is stamped only when a tower is actually held, so a failed load does not look
      // like recent use.
      if (slot->tower) slot->last_use = std::chrono::steady_clock::now();
    } else if (slot->tower) {
      slot->last_use = std::chrono::steady_clock::now();
    }
    // Copying the shared pointer keeps this search's tower alive even if the slot is later
    // emptied.
    tower = slot->tower;
  }

  // Timing starts after any model load, so took_ms covers only the search itself.
  auto started = std::chrono::steady_clock::now();
  // A null tower runs the search without the text model; by_content in the log records which case
  // ran.
  MORVEL_TRY(search::SearchOutcome outcome, search::run_search(*ctx.read_only, tower.get(), p.query, request));
  // What the client is told was understood is the query as parsed, before it met the filter.
  const search::ParsedQuery& understood = outcome.query;
  log_event(LogLevel::Info, "morvel_agent", "search",
            {{"words", std::to_string(word_count(p.query))},
             {"matched", std::to_string(outcome.matched)},
             {"returned", std::to_string(outcome.photos.size())},
             {"by_content", tower ? "true" : "false"},
             field_text("when", understood.when),
             {"months", months_text(understood.months)},
             {"colour", understood.colour ? understood.colour->word : ""},
             {"took_ms", std::to_string(elapsed_ms(started))}});

  std::vector<proto::Photo> photos;
  photos.reserve(outcome.photos.size());
  for (const search::FoundPhoto& found : outcome.photos) photos.push_back(found_photo(found));

  // people and year are null when the query names none; months is an empty array then and when is
  // empty text.
  Json reply = Json::object();
  reply["capped"] = outcome.capped;
  reply["matched"] = outcome.matched;
  reply["months"] = proto::numbers_to_json(understood.months);
  reply["people"] = understood.people ? Json(*understood.people) : Json(nullptr);
  reply["photos"] = proto::photos_to_json(photos);
  reply["when"] = understood.when;
  reply["year"] = understood.year ? Json(*understood.year) : Json(nullptr);
  return reply;
}

// A missing photo gives null; otherwise the seven lookups run one after another and the first
// error is returned as the result.
Result<Json> photo_details(db::Connection& conn, int64_t id) {
  MORVEL_TRY(auto facts, db::photo_capture_facts(conn, id));
  if (!facts) return Json(nullptr);
  MORVEL_TRY(auto colours, db::photo_colours(conn, id));
  MORVEL_TRY(auto tags, db::tags_of_photo(conn, id));
  MORVEL_TRY(auto memories, db::collections_of_photo(conn, id));
  MORVEL_TRY(auto zone, db::photo_zone(conn, id));
  MORVEL_TRY(auto place, db::photo_place_names(conn, id));
  MORVEL_TRY(auto text, db::read_photo_text(conn, id));

  Json colour_list = Json::array();
  for (const db::ColourRow& c : colours) {
    // rgb is packed as 0xRRGGBB; for 0x008080 the shifts and byte casts give 0x00, 0x80, 0x80,
    // which is "#008080".
    auto rgb = static_cast<uint32_t>(c.rgb);
    colour_list.push_back(Json{
        {"coverage", proto::json_f32(static_cast<float>(c.coverage))},
        {"hex", hex_colour(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb))},
        {"name", colour_bucket_name(c.bucket)},
    });
  }
  Json tag_list = Json::array();
  for (const db::PhotoTag& t : tags) {
    // fromFile is true only for tags whose source is Xmp.
    tag_list.push_back(Json{{"fromFile", t.source == db::TagSource::Xmp}, {"name", t.name}});
  }
  Json memory_list = Json::array();
  for (const auto& [memory_id, name] : memories) memory_list.push_back(Json{{"id", memory_id}, {"name", name}});
  Json place_json(nullptr);
  // Place stays null when the photo has no place row; inside it, each absent name is null while an
  // empty name stays "".
  if (place) {
    place_json = Json{{"city", optional_text(place->city)},
                      {"country", optional_text(place->country)},
                      {"district", optional_text(place->district)},
                      {"region", optional_text(place->region)},
                      {"town", optional_text(place->town)}};
  }

  Json reply = Json::object();
  reply["cameraMake"] = optional_text(facts->camera_make);
  reply["cameraModel"] = optional_text(facts->camera_model);
  reply["capturedOffsetMin"] = facts->captured_offset_min ? Json(*facts->captured_offset_min) : Json(nullptr);
  reply["colours"] = std::move(colour_list);
  reply["latitude"] = facts->gps_lat ? proto::json_f64(*facts->gps_lat) : Json(nullptr);
  reply["longitude"] = facts->gps_lon ? proto::json_f64(*facts->gps_lon) : Json(nullptr);
  reply["memories"] = std::move(memory_list);
  reply["place"] = std::move(place_json);
  reply["tags"] = std::move(tag_list);
  reply["text"] = optional_text(text);
  reply["zone"] = optional_text(zone);
  return reply;
}

}  // namespace

// Every handler here ignores the connection it is given and reads only through ctx.read_only.
void add_search_methods(MethodTable& table) {
  using namespace proto::call;

  table.on<Search>([](HandlerContext& ctx, const Search& c, db::Connection&) -> Result<Json> {
    return run_search_method(ctx, c.params);
  });

  table.on<Timeline>([](HandlerContext& ctx, const Timeline& c, db::Connection&) -> Result<Json> {
    auto started = std::chrono::steady_clock::now();
    // Each DayCount becomes a [day, count] pair; the tests expect days as captured_at divided by
    // 86400.
    MORVEL_TRY(auto days, db::photo_dates(*ctx.read_only, shown_filter(ctx, c.params.filter)));
    log_event(LogLevel::Debug, "morvel_agent", "timeline",
              {{"days", std::to_string(days.size())}, {"took_ms", std::to_string(elapsed_ms(started))}});
    std::vector<std::pair<int64_t, int64_t>> pairs;
    pairs.reserve(days.size());
    for (const db::DayCount& d : days) pairs.emplace_back(d.day, d.count);
    return Json{{"days", proto::pairs_to_json(pairs)}};
  });

  table.on<FilterChoices>([](HandlerContext&, const FilterChoices&, db::Connection&) -> Result<Json> {
    Json colours = Json::array();
    // Each bucket's hex comes from looking its name up as a colour word; a name that is no colour
    // word falls back to grey, which is "#808080".
    for (int64_t bucket = 0; bucket < scan::kColourBuckets; ++bucket) {
      std::string_view name = colour_bucket_name(bucket);
      std::string hex = hex_colour(128, 128, 128);
      if (auto colour = scan::colour_from_word(name)) {
        hex = hex_colour(scan::red_of(colour->rgb), scan::green_of(colour->rgb), scan::blue_of(colour->rgb));
      }
      colours.push_back(Json{{"hex", hex}, {"name", name}});
    }
    Json formats = Json::array();
    for (std::string_view name : format_names()) formats.push_back(name);
    return Json{{"colours", std::move(colours)}, {"formats", std::move(formats)}};
  });

  // A photo whose folder is being removed is no photo, as in search.
  table.on<proto::call::Photo>([](HandlerContext& ctx, const proto::call::Photo& c, db::Connection&) -> Result<Json> {
    // Checking shown before reading the row makes a photo of a hidden folder answer null, exactly
    // like one that does not exist.
    MORVEL_TRY(bool shown, db::photo_shown(*ctx.read_only, c.params.id));
    if (!shown) return Json(nullptr);
    MORVEL_TRY(auto row, db::photo_row(*ctx.read_only, c.params.id));
    if (!row) return Json(nullptr);
    return proto::photo_json(photo_from_row(*row));
  });

  table.on<PhotoDetails>([](HandlerContext& ctx, const PhotoDetails& c, db::Connection&) -> Result<Json> {
    // Details go through the same shown check as the photo method, so a hidden photo gives null
    // here too.
    MORVEL_TRY(bool shown, db::photo_shown(*ctx.read_only, c.params.id));
    if (!shown) return Json(nullptr);
    return photo_details(*ctx.read_only, c.params.id);
  });
}

}  // namespace morvel::agent
