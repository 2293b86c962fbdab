/*
 * Builds the status texts shown to the user. It formats numbers and sizes, capitalises wake
 * phrases, and has functions that pick one message from a ShellState by a fixed order of
 * precedence.
 */
#include "shell/texts.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>

#include "core/utf8.h"

namespace morvel::shell {
namespace {

// Rounds bytes / unit to the nearest whole number, halves away from zero,
// without overflowing near the top of the range.
uint64_t rounded(uint64_t bytes, uint64_t unit) { return bytes / unit + (bytes % unit >= unit / 2 ? 1 : 0); }

}  // namespace

std::string format_count(int64_t count) {
  const bool negative = count < 0;
  // Negating in unsigned arithmetic also covers the lowest int64 value, whose magnitude has no
  // positive int64.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it, so 1234567
    // becomes "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string format_size(uint64_t bytes) {
  constexpr uint64_t kMB = 1'000'000;
  constexpr uint64_t kGB = 1'000'000'000;
  // Zero bytes skips this branch and reads "0 MB"; 499,999 is "under 1 MB", and 500,000 rounds to
  // "1 MB".
  if (bytes >= 1 && bytes < kMB / 2) return "under 1 MB";
  if (bytes < kGB) return std::to_string(rounded(bytes, kMB)) + " MB";
  if (bytes < 10 * kGB) {
    // Sizes here are counted in tenths of a GB: 1,250,000,000 gives 13 tenths, shown as "1.3 GB",
    // and 2,000,000,000 gives 20, shown as "2 GB".
    const uint64_t tenths = rounded(bytes, kGB / 10);
    if (tenths % 10 == 0) return std::to_string(tenths / 10) + " GB";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
  }
  return std::to_string(rounded(bytes, kGB)) + " GB";
}

std::string display_phrase(std::string_view phrase) {
  if (phrase == "hey morvel") return "Hey Morvel";
  if (phrase == "hey tamwy") return "Hey TamWy";
  if (phrase.empty()) return "";
  const Utf8Char first = decode_utf8_at(phrase, 0);
  if (!first.valid) return std::string(phrase);  // not text: shown as it came
  std::string upper;
  // The root locale makes the upper-casing the same in every user locale. Only the first code
  // point changes, so "ok camera" becomes "Ok camera".
  icu::UnicodeString(static_cast<UChar32>(first.code_point)).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  return upper + std::string(phrase.substr(first.length));
}

std::string listening_line(const ShellState& s) {
  if (!s.listening_for) return "Not listening";
  if (s.listening_paused) return "Listening paused while voice search runs";
  std::string out = "Listening for ";
  for (size_t i = 0; i < s.listening_for->size(); ++i) {
    if (i) out += " or ";
    // ["hey morvel", "hey tamwy"] reads "Listening for Hey Morvel or Hey TamWy".
    out += display_phrase((*s.listening_for)[i]);
  }
  return out;
}

std::string progress_line(const ShellState& s) {
  using Kind = CleanupView::Kind;
  // The checks run in precedence order: compacting, paused, indexing, freeing, freed within the
  // last minute, then the totals. Indexing with 1200 of 5000 reads "Indexing 1,200 of 5,000".
  if (s.cleanup.kind == Kind::Compacting) return "Compacting your library";
  if (s.paused) return "Indexing paused";
  if (!s.complete && s.total >= 1) return "Indexing " + format_count(s.indexed) + " of " + format_count(s.total);
  if (s.cleanup.kind == Kind::Freeing)
    return "Freeing up space, " + format_size(s.cleanup.reclaimed) + " of " + format_size(s.cleanup.total);
  if (s.cleanup.kind == Kind::Freed) {
    // A time ahead of the clock counts as recent.
    const auto elapsed = s.clock() - s.cleanup.at;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 60)
      return format_size(s.cleanup.bytes) + " freed";
  }
  if (s.total == 0) return "No photos yet";
  return format_count(s.total) + " photos, up to date";
}

std::string_view microphone_line(SoundState sound) {
  switch (sound) {
    case SoundState::Muted: return "Microphone is muted";
    case SoundState::Absent: return "No microphone connected";
    // The literals have static storage, so the returned view stays valid.
    default: return "";
  }
}

}  // namespace morvel::shell
