#include "core/float_text.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace morvel {

std::optional<float> parse_float_text(std::string_view text) {
  // from_chars takes "-" but not "+".
  if (text.starts_with('+') && !text.substr(1).starts_with('-') && !text.substr(1).starts_with('+'))
    text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0.0f;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // A well-formed number past the float's range: its double (or the
    // double's own infinity or zero) narrowed keeps its sign and size.
    return static_cast<float>(std::strtod(std::string(text).c_str(), nullptr));
  }
  if (error != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace morvel
