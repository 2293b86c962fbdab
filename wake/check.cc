/*
 * Runs the second check on spotter hits. Each due hit's audio is transcribed and matched by sound
 * against the listening phrases, then either refused or turned into a pending check. A pending
 * check is decided at once when the user is not speaking, or is kept in state.check.waiting.
 * continue_waiting_check adds chunks to a waiting check until speech goes quiet or ends, or the
 * deadline passes. check_wake then decides from the follow-up transcript and the intent of the
 * words after the phrase. The model is loaded before every transcription and released after a
 * decision unless measuring.
 */
#include "wake/check.h"

#include <cmath>
#include <cstdio>

#include "wake/events.h"
#include "wake/intent.h"

namespace morvel::wake {
namespace {

constexpr std::size_t kEchoClip = 30400;  // 1.9 s: the phrase while the computer speaks
constexpr auto kFollowFor = std::chrono::seconds(5);
constexpr auto kQuietAfter = std::chrono::milliseconds(450);
constexpr uint32_t kFollowWindows = 10;  // 320 ms of speech after the phrase


// Half away from zero; what is not finite is written as null.
proto::Json rounded(double value, double scale) {
  // NaN and infinity become JSON null rather than a number.
  if (!std::isfinite(value)) return nullptr;
  // With scale 100, 1.23456 becomes round(123.456) / 100 = 1.23.
  return std::round(value * scale) / scale;
}

// Loads the model into the slot when it is empty, then transcribes.
Result<std::string> transcribe(Transcriber& transcriber, std::span<const float> samples) {
  // A failed load is returned as the error, so the caller sees it as a failed transcription.
  MORVEL_TRY_VOID(transcriber.load());
  return transcriber.transcribe(samples);
}

void release_unless_measuring(ListenerState& state) {
  if (!state.check.measuring) state.check.transcriber->release();
}

const PhraseGuard& guard_for(ListenerState& state, const std::string& phrase) {
  for (const PhraseGuard& g : state.check.guards)
    if (g.phrase == phrase) return g;
  // A phrase without a guard gets one with default options, which is kept for later calls. The
  // returned reference is into the vector, so a later push_back may invalidate it.
  state.check.guards.push_back(make_phrase_guard(phrase, {}));
  return state.check.guards.back();
}

// The words that follow the spoken phrase in the transcript.
std::string words_after_phrase(const std::string& transcript, const PhraseGuard& guard) {
  std::vector<std::string> words = split_letter_words(transcript);
  // Drops leading greetings, then takes as the phrase the word count up to word_budget with the
  // smallest window distance; a tie keeps the fewer words.
  words.erase(words.begin(), std::find_if(words.begin(), words.end(), [](const std::string& w) { return !is_greeting(w); }));
  std::size_t k = 0;
  float best = 0.0f;
  for (std::size_t n = 1; n <= std::min(words.size(), guard.word_budget); ++n) {
    const float d = guard_window_distance(words, n, guard);
    if (k == 0 || d < best) k = n, best = d;
  }
  // Pieces of the phrase the transcriber heard twice or split.
  auto sounds_like_phrase = [&](const std::string& word) {
    const std::u32string form = sound_form(word);
    for (const auto* forms : {&guard.targets, &guard.spelling_forms})
      for (const std::u32string& f : *forms)
        if (sound_distance(f, form) <= 0.5f) return true;  // NaN is never at most 0.5
    return false;
  };
  while (k < words.size() && sounds_like_phrase(words[k])) ++k;
  std::string rest;
  for (std::size_t i = k; i < words.size(); ++i) rest += (rest.empty() ? "" : " ") + words[i];
  return rest;
}

}  // namespace

proto::Json check_wake(ListenerState& state, PendingCheck check, Instant now) {
  std::string follow = check.text;
  // Transcribes the whole audio again only after at least ten speech windows following acceptance.
  // Otherwise, or when that fails, the first transcript stands.
  if (check.speech_windows >= kFollowWindows) {
    Result<std::string> heard = transcribe(*state.check.transcriber, check.audio);
    if (heard)
      follow = std::move(*heard);
    else
      write_note("hearing what followed the phrase failed: " + heard.error().text());
  }
  release_unless_measuring(state);

  // NotForMorvel refuses, a string becomes the request, and any other intent is heard without a
  // request.
  const Intent intent = request_intent(words_after_phrase(follow, guard_for(state, check.phrase)));
  proto::Json event = {{"distance", rounded(check.distance, 100)},
                       {"event", std::holds_alternative<NotForMorvel>(intent) ? "refused" : "heard"},
                       {"phrase", check.phrase},
                       {"score", rounded(check.score, 100)}};
  if (std::holds_alternative<NotForMorvel>(intent)) event["why"] = "not-for-morvel";
  if (const std::string* request = std::get_if<std::string>(&intent)) event["request"] = *request;
  if (state.check.measuring) {
    event["text"] = check.text;
    event["follow"] = follow;
    // Gives 0 when now is not after the hit time, so "since" is never negative.
    const double since = now > check.hit_time ? std::chrono::duration<double>(now - check.hit_time).count() : 0.0;
    event["since"] = rounded(since, 10);
  }
  return event;
}

std::vector<proto::Json> second_check_hits(ListenerState& state, std::vector<DueHit> due, Instant now) {
  std::vector<proto::Json> events;
  for (DueHit& hit : due) {
    // Without a guard model or a transcriber, each hit is heard with no check.
    if (!state.check.guard_model || !state.check.transcriber) {
      events.push_back({{"event", "heard"}, {"phrase", hit.phrase}});
      continue;
    }
    if (state.echo.echo_until && hit.audio.size() > kEchoClip)
      hit.audio.erase(hit.audio.begin(), hit.audio.end() - kEchoClip);
    Result<std::string> transcript = transcribe(*state.check.transcriber, hit.audio);
    if (!transcript) {
      write_note("the second check failed: " + transcript.error().text());
      // A failed load or transcription lets the hit through, marked unchecked.
      events.push_back({{"event", "heard"}, {"phrase", hit.phrase}, {"unchecked", true}});
      continue;
    }
    const HeardPhrase match = match_heard_phrase(state.check.guards, hit.phrase, *transcript);
    if (!match.accepted) {
      // Released here only on a refusal; an accepted phrase is released by check_wake after its
      // decision.
      release_unless_measuring(state);
      proto::Json event = {{"distance", rounded(match.distance, 100)},
                           {"event", "refused"},
                           {"phrase", match.phrase},
                           {"score", rounded(hit.score, 100)},
                           {"why", "name"}};
      if (state.check.measuring) event["text"] = *transcript;
      events.push_back(std::move(event));
      continue;
    }
    // Zeroing the count makes the pending check count only speech windows after acceptance.
    state.speech_windows = 0;
    PendingCheck check{.phrase = match.phrase,
                       .text = std::move(*transcript),
                       .audio = std::move(hit.audio),
                       .hit_time = now,
                       .deadline = now + kFollowFor,
                       .speech_windows = 0,
                       .distance = match.distance,
                       .score = hit.score};
    // If the user is not speaking, the decision comes now. Otherwise the check waits and is fed
    // through continue_waiting_check.
    if (!state.speaking_until)
      events.push_back(check_wake(state, std::move(check), now));
    else
      state.check.waiting = std::move(check);
    break;  // the rest of the chunk's hits are dropped
  }
  return events;
}

bool check_waiting(const ListenerState& state) { return state.check.waiting.has_value(); }

std::optional<proto::Json> continue_waiting_check(ListenerState& state, std::span<const float> processed, Instant now) {
  // Requires check_waiting(state) to be true, since the optional is dereferenced unchecked.
  PendingCheck& check = *state.check.waiting;
  check.audio.insert(check.audio.end(), processed.begin(), processed.end());
  check.speech_windows += state.speech_windows;
  state.speech_windows = 0;
  // Ends with no speech recorded, 450 ms quiet, speaking_until unset, or the deadline reached.
  // Last speech at t0 and now at t0 + 450 ms ends it.
  const bool over = !state.last_speech || now - *state.last_speech >= kQuietAfter || !state.speaking_until ||
                    now >= check.deadline;
  if (!over) return std::nullopt;
  // Moves the check out and clears the slot first, so the decision runs with no check waiting.
  PendingCheck ended = std::move(check);
  state.check.waiting.reset();
  return check_wake(state, std::move(ended), now);
}

void drop_waiting_check(ListenerState& state) { state.check.waiting.reset(); }

}  // namespace morvel::wake
