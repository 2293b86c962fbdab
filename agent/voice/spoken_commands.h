// The spoken-command parser: the text of one spoken request (a voice
// search's transcript, or the words said after a wake phrase) becomes one
// command: a search, a date filter, a view to open, the settings, or a stop.
//
//   SpokenCommand c = parse_spoken_command("Hey Morvel, show me the timeline", settings.phrases);
//   // c.kind Open, c.text "timeline"
//
// Pure: the result depends only on the text, the wake phrases and, for date
// words, the clock. It keeps no state, takes no lock, cannot fail, and may
// run on any thread; every text gives a command, and one that matches
// nothing else is a search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/voice/records.h"

namespace morvel::agent {

// `wake_phrases` are the "voice.phrases" setting as the caller copied it.
// Date words are read against the present time.
SpokenCommand parse_spoken_command(std::string_view text, std::span<const std::string> wake_phrases);
// The same with date words read against `now` (seconds since 1970, UTC).
SpokenCommand parse_spoken_command(std::string_view text, std::span<const std::string> wake_phrases,
                                   int64_t now);

// The rest of the text after the longest phrase it starts with (longer in
// bytes first; equal lengths keep their list order): empty when the text is
// that phrase; otherwise the phrase must be followed by a space (0x20) and
// the rest loses its leading Unicode white space. None when no phrase
// matches, or the list is empty.
std::optional<std::string_view> strip_phrase_prefix(std::string_view text,
                                                    std::span<const std::string_view> phrases);

// The wake-phrase forms to strip: each configured phrase as stored, each of
// the two built-in phrases followed by how speech recognition tends to mishear
// it. Only the exact built-in texts get those additions.
std::vector<std::string> wake_phrase_variants(std::span<const std::string> wake_phrases);

// The words log records use for a command's kind ("filter by date", ...);
// never the spoken words themselves.
std::string_view spoken_command_label(SpokenCommand::Kind kind);

}  // namespace morvel::agent
