/*
 * Parses the helper's arguments into VoiceOptions in one left-to-right pass, stopping at the first
 * refusal. It also derives the transcription thread count from the processor count.
 */
#include "voice/options.h"

#include <algorithm>

#include "core/utf8.h"

namespace morvel::voice {

std::optional<UsageError> parse_voice_options(std::span<const std::string_view> args, VoiceOptions& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Every argument is checked as UTF-8 before it is matched, so an invalid one is refused even
    // if it would also be unknown.
    if (!is_valid_utf8(arg)) return UsageError{"an argument is not valid UTF-8 text"};
    // `slot` points at the optional that the next argument fills; it is null for --meter and for
    // unknown text.
    std::optional<std::string>* slot = arg == "--model"     ? &options.model
                                       : arg == "--wav"     ? &options.wav
                                       : arg == "--vad"     ? &options.vad
                                       : arg == "--runtime" ? &options.runtime
                                                            : nullptr;
    if (slot) {
      if (i + 1 == args.size()) {  // a missing value leaves the option absent
        // Clears any earlier value of the same option, so `--model a --model` ends with no model.
        slot->reset();
        break;
      }
      // The value is taken even if it looks like an option: `--model --meter` sets the model to
      // "--meter".
      const std::string_view value = args[++i];
      if (!is_valid_utf8(value)) return UsageError{"an argument is not valid UTF-8 text"};
      *slot = std::string(value);
    } else if (arg == "--meter") {
      options.meter = true;
    } else {
      return UsageError{"unknown argument " + std::string(arg)};
    }
  }
  return std::nullopt;
}

int transcription_threads(long online) {
  if (online <= 0) return 1;
  // Halves with integer division and clamps: 3 processors give 1, 7 give 3 and 64 give 4.
  return static_cast<int>(std::clamp(online / 2, 1L, 4L));
}

}  // namespace morvel::voice
