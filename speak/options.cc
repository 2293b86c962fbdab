/*
 * Turns the helper's arguments into SpeakOptions and works out the speech model's thread count.
 * Each option that takes a value consumes the next argument through the value lambda.
 * speak_threads_here feeds the environment variable and the online processor count to
 * speak_threads, then narrows the result to an int.
 */
#include "speak/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/float_text.h"
#include "core/utf8.h"

namespace morvel::speak {

float parse_speed(std::string_view value) { return parse_float_text(value).value_or(1.0f); }

Result<SpeakOptions> parse_speak_options(std::span<const std::string_view> args) {
  SpeakOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The value of an option, when one follows it.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      // Advances i so that the loop's own ++i steps past the value. When the option is the last
      // argument it gets nothing and i stays put.
      return args[++i];
    };
    if (arg == "--models") {
      options.models = std::string(value().value_or(""));
    } else if (arg == "--runtime") {
      options.runtime = std::string(value().value_or(""));
    } else if (arg == "--text") {
      options.text = std::string(value().value_or(""));
    } else if (arg == "--wav") {
      // A missing value resets the option to its default instead of keeping an earlier one: --wav
      // a.wav --wav leaves no file.
      const auto path = value();
      options.wav = path ? std::optional<std::string>(*path) : std::nullopt;
    } else if (arg == "--speed") {
      const auto speed = value();
      options.speed = speed ? parse_speed(*speed) : 1.0f;
    } else if (arg == "--tone") {
      options.tone = true;
    } else if (arg == "--report-played") {
      options.report_played = true;
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }
  return options;
}

uint64_t speak_threads(const char* variable, long online) {
  if (variable) {
    std::string_view text = variable;
    if (is_valid_utf8(text)) {
      // Only one leading plus is dropped; a minus fails the digit check below.
      if (text.starts_with('+')) text.remove_prefix(1);
      const bool digits = !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
      uint64_t count = 0;
      if (digits) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        // A 20-digit value past 64 bits gives result_out_of_range, so it falls through to the
        // processor default.
        if (ec == std::errc() && end == text.data() + text.size()) return count;
      }
    }
  }
  if (online <= 0) return 2;
  // For example, 1 or 3 processors give 1, 6 give 3, and 8 or more give 4.
  return static_cast<uint64_t>(std::clamp<long>(online / 2, 1, 4));
}

Result<int> speak_threads_here() {
  const uint64_t threads = speak_threads(std::getenv("MORVEL_SPEAK_THREADS"), ::sysconf(_SC_NPROCESSORS_ONLN));
  // 2147483647 passes and 2147483648 is refused; fail_with puts the step's words before the
  // message.
  if (threads > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return fail_with(Error(std::to_string(threads) + " threads is more than the runtime can take"),
                     "setting inference threads");
  return static_cast<int>(threads);
}

}  // namespace morvel::speak
