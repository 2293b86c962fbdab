// Enrolling a wake phrase of the user's own: the user says it three times;
// for each take the spotter's own recogniser gives the pieces it heard
// (each becomes a keyword line later) and the transcription model its
// spelling of the unusual words (they widen the phonetic check).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wake/options.h"

namespace morvel::voice {
class SpeechModel;
}

namespace morvel::wake {

// Writes the enrolment's events and returns; "stop" (or the end of input)
// ends it without an event. A fatal problem ends the process with "failed".
void enrol_phrase(const WakeOptions& options, const std::filesystem::path& spotter_folder, const std::string& phrase);

// How many tokens the model's tokenizer makes of " " + word; -1 when it
// fails or needs more than 64.
int whisper_token_count(voice::SpeechModel& model, std::string_view word);

// The spellings the transcripts give: for each, the first m + 1 words after
// the greetings (m: the phrase's words after its greetings) when one of them
// is not a single token of the model's vocabulary; each spelling once.
std::vector<std::string> spellings_of(const std::vector<std::string>& transcripts, std::string_view phrase,
                                      const std::function<int(std::string_view)>& token_count);

}  // namespace morvel::wake
