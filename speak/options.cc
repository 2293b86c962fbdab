#include "speak/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/utf8.h"

namespace morvel::speak {
namespace {

constexpr float kSlowest = 0.5f;
constexpr float kFastest = 2.0f;
// Far beyond any processor count, and well inside the runtime's int.
constexpr uint64_t kMostThreads = 64;

}  // namespace

float parse_speed(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  float speed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), speed);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return 1.0f;
  if (!std::isfinite(speed) || speed < kSlowest || speed > kFastest) return 1.0f;
  return speed;
}

Result<SpeakOptions> parse_speak_options(std::span<const std::string_view> args) {
  SpeakOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The value of an option, when one follows it.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--models") {
      options.models = std::string(value().value_or(""));
    } else if (arg == "--runtime") {
      options.runtime = std::string(value().value_or(""));
    } else if (arg == "--text") {
      options.text = std::string(value().value_or(""));
    } else if (arg == "--wav") {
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

int speak_threads(const char* variable, long online) {
  if (variable) {
    std::string_view text = variable;
    if (is_valid_utf8(text)) {
      if (text.starts_with('+')) text.remove_prefix(1);
      const bool digits = !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
      uint64_t count = 0;
      if (digits) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (ec == std::errc() && end == text.data() + text.size() && count <= kMostThreads)
          return static_cast<int>(count);
      }
    }
  }
  if (online <= 0) return 2;
  return static_cast<int>(std::clamp<long>(online / 2, 1, 4));
}

int speak_threads_here() {
  return speak_threads(std::getenv("MORVEL_SPEAK_THREADS"), ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace morvel::speak
