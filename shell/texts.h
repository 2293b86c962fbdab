// The texts the shell shows for the agent's state: the progress line, the
// listening line, counts and sizes.
//
//   format_count(1234567);           // "1,234,567"
//   format_size(1'234'000'000);      // "1.2 GB"
//   progress_line(state);            // "Indexing 300 of 1,500"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/state.h"

namespace morvel::shell {

// Decimal with a comma between groups of three digits; "-" before a
// negative count.
std::string format_count(int64_t count);

// Decimal units (1 MB = 1,000,000 bytes), halves rounded away from zero:
// "under 1 MB" below half a megabyte (0 is "0 MB"), whole megabytes below
// 1 GB, tenths of a gigabyte below 10 GB ("1.2 GB", "10 GB"), then whole
// gigabytes.
std::string format_size(uint64_t bytes);

// A wake phrase as the menu shows it: "hey morvel" is "Hey Morvel", "hey
// tamwy" is "Hey TamWy", any other phrase gets its first character in full
// upper case ("ß" becomes "SS").
std::string display_phrase(std::string_view phrase);

// "Not listening", "Listening paused while voice search runs", or
// "Listening for " and the phrases joined with " or ".
std::string listening_line(const ShellState& s);

// How far indexing or space freeing has come ("Compacting your library",
// "Indexing paused", "Indexing 3 of 10", "Freeing up space, 1 MB of 3 GB",
// "2.5 GB freed" for a minute, "No photos yet", "10 photos, up to date").
std::string progress_line(const ShellState& s);

// The line for the microphone's state: "Microphone is muted", "No
// microphone connected", or empty when it is ready or unknown.
std::string_view microphone_line(SoundState sound);

}  // namespace morvel::shell
