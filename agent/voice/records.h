// The records voice control fills and the protocol encodes: a spoken command
// as the spoken-command parser understood it, and an enrolled wake phrase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvel::agent {

// What the voice code understood from a spoken request; kinds in code order.
struct SpokenCommand {
  enum class Kind : uint8_t { Search, FilterDate, Open, OpenSettings, StopListening, StopSpeaking };
  Kind kind = Kind::Search;
  std::string text;  // Search: the query; FilterDate: the date phrase; Open: the view
};

// An enrolled wake phrase.
struct Enrolled {
  std::vector<std::string> pieces;
  std::vector<std::string> spellings;
  bool operator==(const Enrolled&) const = default;
};

}  // namespace morvel::agent
