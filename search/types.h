// The small records search shares with its callers and the protocol: why a
// photo matched a query, and which half of the world a query's season words
// follow.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvel::search {

// Why a photo matched; the codes are those clients see by name.
enum class MatchReason : uint8_t { Content = 0, Text = 1, Tag = 2, Face = 3, Place = 4, Colour = 5, Name = 6, Memory = 7 };

// The half of the world whose seasons a query's season words mean.
enum class Hemisphere : uint8_t { North, South };

// "North" or "South", as logs write it.
constexpr std::string_view hemisphere_name(Hemisphere h) { return h == Hemisphere::South ? "South" : "North"; }

}  // namespace morvel::search
