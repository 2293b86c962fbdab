#include "db/suggest.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "db/rows.h"
#include "db/lib.h"

namespace morvel::db {
namespace {

// A trip needs this many photos and may span at most this many days.
constexpr size_t kTripMinPhotos = 6;
constexpr int64_t kTripMaxSpanDays = 44;
// A gap of this many days between labelled days away starts a new trip.
constexpr int64_t kTripGapDays = 4;
// A day is busy with at least this many photos, or three times the median.
constexpr int64_t kBusyMinPhotos = 20;
constexpr int64_t kBusyMedianFactor = 3;
// A busy run spans at most three consecutive days.
constexpr int64_t kBusyMaxSpanDays = 2;
// A candidate that one memory already mostly holds is not offered.
constexpr double kMemoryOverlap = 0.8;
// A person is listed when on this many photos and this share of them.
constexpr int64_t kPersonMinPhotos = 3;
constexpr double kPersonMinShare = 0.3;

struct Shot {
  int64_t id = 0;
  int64_t captured_at = 0;
  std::optional<std::string> label;
  int64_t day = 0;
};

struct Day {
  int64_t number = 0;
  std::vector<size_t> shots;  // indices into the shot list, in capture order
};

struct Candidate {
  SuggestionKind kind = SuggestionKind::Trip;
  std::vector<size_t> shots;  // in capture order
};

// The label most of the shots carry, counting only labelled ones; on a tie
// the label seen first in the list wins.
std::optional<std::string> dominant_label(const std::vector<Shot>& all, const std::vector<size_t>& shots) {
  struct Tally {
    int64_t count = 0;
    size_t first = 0;
  };
  std::unordered_map<std::string, Tally> tallies;
  for (size_t pos = 0; pos < shots.size(); ++pos) {
    const auto& label = all[shots[pos]].label;
    if (!label) continue;
    auto [it, fresh] = tallies.try_emplace(*label, Tally{0, pos});
    ++it->second.count;
  }
  const std::string* best = nullptr;
  Tally best_tally;
  for (const auto& [label, tally] : tallies) {
    if (!best || tally.count > best_tally.count ||
        (tally.count == best_tally.count && tally.first < best_tally.first)) {
      best = &label;
      best_tally = tally;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<std::vector<Shot>> read_shots(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT p.id, p.captured_at, coalesce(pp.city, pp.town, pp.region, pp.country) "
                            "FROM photo p LEFT JOIN photo_place pp ON pp.photo_id = p.id "
                            "WHERE p.captured_source = 'exif' AND p.captured_at IS NOT NULL "
                            "ORDER BY p.captured_at, p.id"));
  return collect_rows(stmt, [](const Row& r) -> Result<Shot> {
    Shot s;
    MORVEL_TRY(s.id, r.int64(0));
    MORVEL_TRY(s.captured_at, r.int64(1));
    MORVEL_TRY(s.label, r.opt_text(2));
    s.day = day_number(s.captured_at);
    return s;
  });
}

std::vector<Day> group_days(const std::vector<Shot>& shots) {
  std::vector<Day> days;
  for (size_t i = 0; i < shots.size(); ++i) {
    if (days.empty() || days.back().number != shots[i].day) days.push_back(Day{shots[i].day, {}});
    days.back().shots.push_back(i);
  }
  return days;
}

// Runs of labelled days away from home; unlabelled days neither join nor end
// a trip, a day at home ends it, and a long enough gap starts a new one.
std::vector<Candidate> find_trips(const std::vector<Shot>& shots, const std::vector<Day>& days,
                                  const std::string& home) {
  std::vector<Candidate> trips;
  std::optional<Candidate> open;
  int64_t last_day = 0;
  const auto close = [&] {
    if (open) trips.push_back(std::move(*open));
    open.reset();
  };
  for (const auto& day : days) {
    auto label = dominant_label(shots, day.shots);
    if (!label) continue;
    if (*label == home) {
      close();
      continue;
    }
    if (open && day.number - last_day >= kTripGapDays) close();
    if (!open) open = Candidate{SuggestionKind::Trip, {}};
    open->shots.insert(open->shots.end(), day.shots.begin(), day.shots.end());
    last_day = day.number;
  }
  close();

  // Keep trips of enough photos and a sensible span, then take in the
  // unlabelled photos of the days they cover.
  std::vector<Candidate> kept;
  for (auto& trip : trips) {
    if (trip.shots.size() < kTripMinPhotos) continue;
    int64_t first = shots[trip.shots.front()].day, last = shots[trip.shots.back()].day;
    if (last - first > kTripMaxSpanDays) continue;
    std::unordered_set<size_t> in(trip.shots.begin(), trip.shots.end());
    for (size_t i = 0; i < shots.size(); ++i) {
      if (!shots[i].label && shots[i].day >= first && shots[i].day <= last && !in.contains(i)) {
        trip.shots.push_back(i);
      }
    }
    // Shot indices follow capture order, so sorting them restores it.
    std::sort(trip.shots.begin(), trip.shots.end());
    kept.push_back(std::move(trip));
  }
  return kept;
}

int64_t busy_threshold(const std::vector<Day>& days) {
  if (days.size() <= 6) return kBusyMinPhotos;
  std::vector<int64_t> counts;
  counts.reserve(days.size());
  for (const auto& d : days) counts.push_back(static_cast<int64_t>(d.shots.size()));
  std::sort(counts.begin(), counts.end());
  return std::max(kBusyMinPhotos, kBusyMedianFactor * counts[counts.size() / 2]);
}

// Runs of up to three consecutive busy days outside every trip.
std::vector<Candidate> find_busy_days(const std::vector<Day>& days, const std::unordered_set<int64_t>& trip_days) {
  const int64_t threshold = busy_threshold(days);
  std::vector<Candidate> out;
  std::vector<const Day*> run;
  const auto end_run = [&] {
    if (!run.empty() && run.back()->number - run.front()->number <= kBusyMaxSpanDays) {
      Candidate c{SuggestionKind::Day, {}};
      for (const Day* d : run) c.shots.insert(c.shots.end(), d->shots.begin(), d->shots.end());
      out.push_back(std::move(c));
    }
    run.clear();
  };
  for (const auto& day : days) {
    if (trip_days.contains(day.number) || static_cast<int64_t>(day.shots.size()) < threshold) {
      end_run();
      continue;
    }
    if (!run.empty() && day.number - run.back()->number >= 2) end_run();
    run.push_back(&day);
  }
  end_run();
  return out;
}

Result<std::unordered_map<int64_t, std::vector<std::string>>> read_named_people(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT DISTINCT f.photo_id, g.name FROM photo_face f "
                            "JOIN face_group g ON g.id = f.group_id WHERE g.name IS NOT NULL"));
  std::unordered_map<int64_t, std::vector<std::string>> out;
  MORVEL_TRY_VOID(for_each_row(stmt, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(int64_t photo, r.int64(0));
    MORVEL_TRY(std::string name, r.text(1));
    out[photo].push_back(std::move(name));
    return {};
  }));
  return out;
}

Result<std::unordered_map<int64_t, std::vector<int64_t>>> read_memberships(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT photo_id, collection_id FROM collection_photo"));
  std::unordered_map<int64_t, std::vector<int64_t>> out;
  MORVEL_TRY_VOID(for_each_row(stmt, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(int64_t photo, r.int64(0));
    MORVEL_TRY(int64_t memory, r.int64(1));
    out[photo].push_back(memory);
    return {};
  }));
  return out;
}

Result<std::unordered_set<std::string>> read_dismissed(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT key FROM suggestion_dismissed"));
  MORVEL_TRY(auto keys, collect_rows(stmt, [](const Row& r) { return r.text(0); }));
  return std::unordered_set<std::string>(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
}

bool mostly_in_one_memory(const Candidate& c, const std::vector<Shot>& shots,
                          const std::unordered_map<int64_t, std::vector<int64_t>>& memberships) {
  std::unordered_map<int64_t, int64_t> held;
  for (size_t i : c.shots) {
    auto it = memberships.find(shots[i].id);
    if (it == memberships.end()) continue;
    for (int64_t memory : it->second) ++held[memory];
  }
  const double n = static_cast<double>(c.shots.size());
  for (const auto& [memory, count] : held) {
    if (static_cast<double>(count) >= kMemoryOverlap * n) return true;
  }
  return false;
}

std::vector<std::string> people_on(const Candidate& c, const std::vector<Shot>& shots,
                                   const std::unordered_map<int64_t, std::vector<std::string>>& named) {
  std::map<std::string, int64_t> counts;
  for (size_t i : c.shots) {
    auto it = named.find(shots[i].id);
    if (it == named.end()) continue;
    for (const auto& name : it->second) ++counts[name];
  }
  const double n = static_cast<double>(c.shots.size());
  std::vector<std::pair<std::string, int64_t>> listed;
  for (const auto& [name, count] : counts) {
    if (count >= kPersonMinPhotos && static_cast<double>(count) >= kPersonMinShare * n) listed.emplace_back(name, count);
  }
  // std::map gives byte order, so a stable sort by count keeps names ascending on ties.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(listed.size());
  for (auto& [name, count] : listed) out.push_back(std::move(name));
  return out;
}

}  // namespace

std::string_view suggestion_kind_name(SuggestionKind kind) {
  return kind == SuggestionKind::Trip ? "trip" : "day";
}

int64_t day_number(int64_t seconds) {
  int64_t q = seconds / 86400;
  if (seconds % 86400 != 0 && seconds < 0) --q;
  return q;
}

Result<std::vector<MemorySuggestion>> memory_suggestions(Connection& conn) {
  MORVEL_TRY(std::vector<Shot> shots, read_shots(conn));
  if (shots.empty()) return std::vector<MemorySuggestion>{};

  std::vector<size_t> everything(shots.size());
  for (size_t i = 0; i < shots.size(); ++i) everything[i] = i;
  const std::optional<std::string> home = dominant_label(shots, everything);
  const std::vector<Day> days = group_days(shots);

  // Without any place label there is no home to be away from.
  std::vector<Candidate> candidates;
  if (home) candidates = find_trips(shots, days, *home);
  std::unordered_set<int64_t> trip_days;
  for (const auto& trip : candidates) {
    for (size_t i : trip.shots) trip_days.insert(shots[i].day);
  }
  auto busy = find_busy_days(days, trip_days);
  candidates.insert(candidates.end(), std::make_move_iterator(busy.begin()), std::make_move_iterator(busy.end()));

  MORVEL_TRY(auto named, read_named_people(conn));
  MORVEL_TRY(auto memberships, read_memberships(conn));
  MORVEL_TRY(auto dismissed, read_dismissed(conn));

  std::vector<MemorySuggestion> out;
  for (const auto& c : candidates) {
    const Shot& first = shots[c.shots.front()];
    const Shot& last = shots[c.shots.back()];
    std::string key = std::string(suggestion_kind_name(c.kind)) + ":" + std::to_string(first.day) + ":" +
                      std::to_string(last.day);
    if (dismissed.contains(key)) continue;
    if (mostly_in_one_memory(c, shots, memberships)) continue;
    MemorySuggestion s;
    s.key = std::move(key);
    s.kind = c.kind;
    s.start = first.captured_at;
    s.end = last.captured_at;
    s.people = people_on(c, shots, named);
    s.place = dominant_label(shots, c.shots);
    if (c.kind == SuggestionKind::Day && s.place && home && *s.place == *home) s.place.reset();
    s.photos.reserve(c.shots.size());
    for (size_t i : c.shots) s.photos.push_back(shots[i].id);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start > b.start; });
  if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
  return out;
}

Result<void> dismiss_suggestion(Connection& conn, std::string_view key) {
  const SqlValue params[] = {std::string(key), unix_now()};
  return conn.execute("INSERT OR REPLACE INTO suggestion_dismissed (key, dismissed_at) VALUES (?1, ?2)", params);
}

}  // namespace morvel::db
