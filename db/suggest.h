// Memories the library seems to hold: trips away from home and short runs of
// unusually busy days. Suggestions are worked out afresh on every call so they
// follow the library as it changes; only the person's "no" is stored, as the
// suggestion's key in suggestion_dismissed.
//
//   MORVEL_TRY(auto offered, db::memory_suggestions(conn));
//   MORVEL_TRY_VOID(db::dismiss_suggestion(conn, offered[0].key));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

enum class SuggestionKind : uint8_t { Trip = 0, Day = 1 };

// "trip" or "day": the kind as keys and clients name it.
std::string_view suggestion_kind_name(SuggestionKind kind);

struct MemorySuggestion {
  std::string key;  // kind:first day:last day, e.g. "trip:19000:19006"
  SuggestionKind kind = SuggestionKind::Trip;
  int64_t start = 0;  // capture time of the first photo, seconds
  int64_t end = 0;    // capture time of the last photo
  std::optional<std::string> place;  // dominant place label; none for a day at home
  std::vector<std::string> people;   // named people on enough of the photos
  std::vector<int64_t> photos;       // in capture order
  bool operator==(const MemorySuggestion&) const = default;
};

// How many suggestions are offered at most.
inline constexpr size_t kMaxSuggestions = 40;

// The suggestions, latest start first, at most kMaxSuggestions. Only reads;
// the first failing query fails the whole call.
Result<std::vector<MemorySuggestion>> memory_suggestions(Connection& conn);

// Records the key as dismissed now; dismissing it again renews the time. The
// key is stored as given, whether or not any suggestion has it.
Result<void> dismiss_suggestion(Connection& conn, std::string_view key);

// The day a capture time falls on: seconds / 86400 rounded towards minus
// infinity, so times before 1970 land on negative days.
int64_t day_number(int64_t seconds);

}  // namespace morvel::db
