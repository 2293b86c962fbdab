/*
 * The command line is parsed in one pass. Each known option fills an optional string slot, adds a
 * phrase or sets a flag, and any other argument is refused. Numeric settings are kept as text
 * until the end, so their defaults can follow whether --guard appeared anywhere. A text that
 * parses then replaces the default.
 */
#include "wake/options.h"

#include <charconv>
#include <string>

#include "core/float_text.h"
#include "core/utf8.h"

namespace morvel::wake {
namespace {

// A leading "+" is read as no sign; from_chars takes only "-".
std::string_view without_plus(std::string_view text) {
  // "+5" becomes "5"; "+-5", "++5" and a lone "+" are left as they are, so from_chars refuses
  // them.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::filesystem::path WakeOptions::spotter_folder() const {
  // --kws wins over --models; empty models give the relative path "kws-gigaspeech-3.3M".
  if (kws) return *kws;
  return std::filesystem::path(models) / kSpotterFolder;
}

std::optional<int32_t> parse_integer(std::string_view text) {
  text = without_plus(text);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and fit 32 bits: "4.0" stops at '.' and "99999999999" is out
  // of range, so both give nullopt.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<UsageError> parse_wake_options(std::span<const std::string_view> args, WakeOptions& options) {
  std::optional<std::string> models, threshold, score, paths;
  bool phrase_pending = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!is_valid_utf8(arg)) return UsageError{"an argument is not valid UTF-8 text"};
    // `slot` points at the optional that takes this option's value; it is null for --phrase, the
    // flags and unknown arguments.
    std::optional<std::string>* slot = arg == "--models"      ? &models
                                       : arg == "--kws"       ? &options.kws
                                       : arg == "--guard"     ? &options.guard
                                       : arg == "--enrolment" ? &options.enrolment
                                       : arg == "--enrol"     ? &options.enrol
                                       : arg == "--check"     ? &options.check
                                       : arg == "--keywords"  ? &options.keywords
                                       : arg == "--threshold" ? &threshold
                                       : arg == "--score"     ? &score
                                       : arg == "--paths"     ? &paths
                                       : arg == "--wav"       ? &options.wav
                                                              : nullptr;
    phrase_pending = arg == "--phrase";
    if (slot || phrase_pending) {
      // A trailing option with no value clears any earlier value, so "--models /m --models" leaves
      // models empty.
      if (i + 1 == args.size()) {  // no value: the option stays absent
        if (slot) slot->reset();
        break;
      }
      // The next argument is taken as the value even if it looks like an option, e.g. "--guard".
      const std::string_view value = args[++i];
      if (!is_valid_utf8(value)) return UsageError{"an argument is not valid UTF-8 text"};
      if (slot)
        *slot = std::string(value);
      else
        options.phrases.emplace_back(value);
    } else if (arg == "--ungated") {
      options.ungated = true;
    } else if (arg == "--no-far") {
      options.no_far = true;
    } else {
      return UsageError{"unknown argument " + std::string(arg)};
    }
  }
  options.models = models.value_or("");

  // The defaults depend only on whether a guard model was named, not on
  // whether it loads. A value that parses is the spotter's to judge, as it
  // stands (0 paths is its own default), except a negative number of paths,
  // on which it aborts once audio comes.
  const bool guarded = options.guard.has_value();
  options.threshold = guarded ? 0.1f : 0.25f;
  options.score = guarded ? 2.0f : 1.0f;
  options.paths = guarded ? 8 : 4;
  // Text that does not parse keeps the default without any error.
  if (threshold)
    if (std::optional<float> v = parse_float_text(*threshold)) options.threshold = *v;
  if (score)
    if (std::optional<float> v = parse_float_text(*score)) options.score = *v;
  if (paths)
    if (std::optional<int32_t> v = parse_integer(*paths)) options.paths = *v;
  // Only a parsed negative value reaches this check, because the defaults are positive.
  if (options.paths < 0) return UsageError{"--paths must be 0 or more, not " + std::to_string(options.paths)};
  return std::nullopt;
}

}  // namespace morvel::wake
