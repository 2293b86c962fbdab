#include "bench/search_cases.h"

#include <algorithm>
#include <utility>

namespace morvel::bench {
namespace {

constexpr int64_t k2019 = 1546300800;      // 2019-01-01 00:00:00
constexpr int64_t k2019End = 1577836799;   // 2019-12-31 23:59:59
constexpr int64_t kGreen = 7;              // colour buckets as the filter names them
constexpr int64_t kRed = 3;

struct NamedFilter {
  const char* name;
  db::PhotoFilter filter;
};

// Every kind of client filter, each alone, with the folders being removed
// as the request handler adds them, and a people count.
std::vector<NamedFilter> client_filters() {
  std::vector<NamedFilter> all;
  all.push_back({"", {}});
  db::PhotoFilter f;
  f.captured_from = k2019;
  f.captured_to = k2019End;
  all.push_back({"in 2019", f});
  f = {};
  f.months = {6, 7, 8};
  all.push_back({"months 6-8", f});
  f = {};
  f.folder = 3;
  all.push_back({"folder 3", f});
  f = {};
  f.excluded_folders = {3, 7};
  all.push_back({"hidden 3,7", f});
  f = {};
  f.collection = 5;  // sorted in its own order
  all.push_back({"memory 5", f});
  f = {};
  f.colour = kGreen;
  f.colour_coverage = 0.3f;
  all.push_back({"green>=0.3", f});
  f = {};
  f.has_text = true;
  all.push_back({"has text", f});
  f = {};
  f.has_faces = false;
  all.push_back({"no faces", f});
  f = {};
  f.formats = {"heic"};
  all.push_back({"heic", f});
  f = {};
  f.face_count = 2;
  all.push_back({"2 faces", f});
  return all;
}

SearchCase with(std::string name, std::string query, db::PhotoFilter filter = {}, uint64_t limit = 10,
                uint64_t offset = 0) {
  return SearchCase{std::move(name), std::move(query), std::move(filter), limit, offset, {}};
}

SearchCase floored(SearchCase c, std::string floor_sql) {
  c.floor_sql = std::move(floor_sql);
  return c;
}

// Every photo with exactly two faces: the face index read whole.
constexpr const char* kTwoFacesFloor =
    "SELECT count(*) FROM (SELECT photo_id FROM photo_face GROUP BY photo_id HAVING count(*) = 2)";

}  // namespace

std::vector<SearchCase> search_cases() {
  std::vector<SearchCase> cases;
  db::PhotoFilter red;
  red.colour = kRed;
  db::PhotoFilter in_2019;
  in_2019.captured_from = k2019;
  in_2019.captured_to = k2019End;
  db::PhotoFilter green_03;
  green_03.colour = kGreen;
  green_03.colour_coverage = 0.3f;
  db::PhotoFilter hidden;
  hidden.excluded_folders = {3, 7};
  db::PhotoFilter memory_5;
  memory_5.collection = 5;
  db::PhotoFilter memory_7;
  memory_7.collection = 7;  // oldest first
  db::PhotoFilter folder_3;
  folder_3.folder = 3;

  // The first nine, as they were measured before.
  cases.push_back(with("browse", ""));
  cases.push_back(with("browse colour red", "", red));
  cases.push_back(with("browse 2019", "", in_2019));
  cases.push_back(with("beach", "beach"));
  cases.push_back(with("beach 2019", "beach 2019"));
  cases.push_back(with("red car", "red car"));
  cases.push_back(with("new york", "new york"));
  cases.push_back(with("recieve (misspelt)", "recieve"));
  cases.push_back(with("beach colour red", "beach", red));

  // Searches that were found slow at a million photos.
  cases.push_back(with("tv", "tv"));
  cases.push_back(with("s | hidden 3,7", "s", hidden));
  cases.push_back(with("green garden | green>=0.3", "green garden", green_03));
  cases.push_back(with("beach | memory 5", "beach", memory_5));
  cases.push_back(with("summer 2019 (browse)", "summer 2019"));
  cases.push_back(with("sunset last year", "sunset last year"));
  cases.push_back(with("blue | in 2019", "blue", in_2019));
  cases.push_back(with("beach in paris", "beach in paris"));
  cases.push_back(with("beach days", "beach days"));
  cases.push_back(with("beach offset 100000", "beach", {}, 10, 100000));
  cases.push_back(with("anna ben", "anna ben"));
  cases.push_back(with("emma party | in 2019", "emma party", in_2019));
  cases.push_back(with("dog party | folder 3", "dog party", folder_3));

  // Each list with and without each client filter: tags and memory names,
  // recognised text, people, places, colour, file names by trigram and by a
  // short word, and a word that nothing holds.
  const char* words[] = {"beach", "harbour", "anna", "paris", "blue", "img_12", "tv", "zzzz"};
  for (const NamedFilter& f : client_filters()) {
    for (const char* word : words) {
      const std::string name = std::string(word) + (f.name[0] ? std::string(" | ") + f.name : "");
      if (std::ranges::any_of(cases, [&](const SearchCase& c) { return c.name == name; })) continue;  // above
      if (f.name[0] == 0 && std::string(word) == "beach") continue;  // as "beach" above
      cases.push_back(with(name, word, f.filter));
    }
    if (f.name[0]) cases.push_back(with(std::string("browse | ") + f.name, "", f.filter));
  }
  // Counting the photos without faces, or with two, reads the face index whole.
  for (SearchCase& c : cases) {
    if (c.name == "browse | no faces")
      c.floor_sql = "SELECT count(*) FROM (SELECT DISTINCT photo_id FROM photo_face)";
    if (c.name == "browse | 2 faces" || c.name == "blue | 2 faces") c.floor_sql = kTwoFacesFloor;
  }

  // Short words, several words, and words that match little or nothing.
  cases.push_back(with("s", "s"));
  cases.push_back(with("g (every .jpg)", "g"));
  cases.push_back(with("tv | in 2019", "tv", in_2019));
  cases.push_back(with("ab cd", "ab cd"));
  cases.push_back(with("days", "days"));
  cases.push_back(with("nothing here", "nothing here"));
  cases.push_back(with("beach zzzz", "beach zzzz"));
  cases.push_back(with("dog party", "dog party"));
  cases.push_back(with("dog party sunset", "dog party sunset"));
  // Ranking by FTS5's rank scores every match, here every tenth photo.
  cases.push_back(floored(with("sale friday", "sale friday"),
                          "SELECT rowid FROM photo_text_fts WHERE photo_text_fts MATCH '\"sale\" AND \"friday\"'"
                          " ORDER BY rank LIMIT 120"));
  cases.push_back(with("img (every name)", "img"));
  cases.push_back(with("img | memory 5", "img", memory_5));
  cases.push_back(with("jpeg", "jpeg"));

  // People, places and memories.
  cases.push_back(with("anna ben | in 2019", "anna ben", in_2019));
  cases.push_back(with("anna | memory 7", "anna", memory_7));
  cases.push_back(with("two people beach", "two people beach"));
  cases.push_back(with("york | hidden 3,7", "york", hidden));
  cases.push_back(with("new york | green>=0.3", "new york", green_03));
  cases.push_back(with("beach days 2014", "beach days 2014"));
  cases.push_back(with("browse | memory 7", "", memory_7));

  // Date phrases alone, and with words.
  cases.push_back(with("2019 (browse)", "2019"));
  cases.push_back(with("july 2015 (browse)", "july 2015"));
  cases.push_back(with("last year (browse)", "last year"));
  cases.push_back(with("winter (browse)", "winter"));
  cases.push_back(with("summer 2019 | folder 3", "summer 2019", folder_3));
  cases.push_back(with("beach summer 2019", "beach summer 2019"));
  cases.push_back(with("dog in july", "dog in july"));

  // Deep pages.
  cases.push_back(with("beach offset 1000 limit 200", "beach", {}, 200, 1000));
  cases.push_back(with("img_12 offset 5000", "img_12", {}, 10, 5000));
  cases.push_back(with("browse offset 100000", "", {}, 10, 100000));
  cases.push_back(with("browse 2019 offset 50000", "", in_2019, 10, 50000));
  cases.push_back(with("browse memory 5 offset 150", "", memory_5, 10, 150));
  cases.push_back(with("anna offset 10000", "anna", {}, 10, 10000));
  // The place list's own statement reads every row that names the place.
  cases.push_back(floored(with("paris offset 50000", "paris", {}, 10, 50000),
                          "SELECT photo_id FROM (SELECT photo_id, CASE WHEN district IN ('paris') THEN 0"
                          " WHEN town IN ('paris') OR town_ascii IN ('paris') THEN 1"
                          " WHEN city IN ('paris') OR city_ascii IN ('paris') THEN 2 WHEN region IN ('paris') THEN 3"
                          " ELSE 4 END AS narrow FROM photo_place WHERE district IN ('paris') OR town IN ('paris')"
                          " OR town_ascii IN ('paris') OR city IN ('paris') OR city_ascii IN ('paris')"
                          " OR region IN ('paris') OR country IN ('paris')) ORDER BY narrow, photo_id LIMIT 50010"));
  return cases;
}

}  // namespace morvel::bench
