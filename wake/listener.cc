/*
 * Each chunk passes through the echo stage and is cut into whole windows. The speech gate then
 * sends each window either to the spotter (speech or hang-over) or to the pre-roll. Keywords the
 * spotter decodes become DueHits at once or, with a check delay, wait in `pending` until their due
 * time or the end of speech, carrying a copy of the guard ring. While a second check is waiting,
 * only its decision is reported; otherwise the chunk's due hits go to second_check_hits.
 */
#include "wake/listener.h"

#include <algorithm>

#include "wake/check.h"

namespace morvel::wake {
namespace {

// Appends, then drops from the front so only the newest `cap` samples remain; e.g. a 7800-sample
// pre-roll plus a 512-sample window is 8312, trimmed to 8000.
template <typename Ring, typename Samples>
void append_capped(Ring& ring, const Samples& samples, std::size_t cap) {
  ring.insert(ring.end(), std::begin(samples), std::end(samples));
  if (ring.size() > cap) ring.erase(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(cap));
}

// Each underscore becomes a space, so a keyword "a_b" is reported as the phrase "a b".
std::string phrase_of(std::string keyword) {
  std::replace(keyword.begin(), keyword.end(), '_', ' ');
  return keyword;
}

// A window (or the pre-roll) into the spotter and, with a check, the guard
// ring.
template <typename Samples>
void give_spotter(ListenerState& state, const Samples& samples) {
  // One contiguous copy serves both the deque pre-roll and a span window; an empty pre-roll is
  // skipped.
  const std::vector<float> flat(std::begin(samples), std::end(samples));
  if (flat.empty()) return;
  state.spotter->accept(flat);
  if (state.check_delay) append_capped(state.guard_ring, flat, kGuardRing);
}

void feed_window(ListenerState& state, std::span<const float> window, Instant now, std::vector<DueHit>& due) {
  give_spotter(state, window);
  while (state.spotter->ready()) {
    state.spotter->decode();
    std::optional<KeywordResult> result = state.spotter->result();
    // An empty result is skipped without resetting the spotter.
    if (!result || result->keyword.empty()) continue;
    std::string phrase = phrase_of(std::move(result->keyword));
    const float score = keyword_score(result->json);
    if (state.check_delay)
      state.pending.push_back({std::move(phrase), score, now + *state.check_delay});
    else
      due.push_back({std::move(phrase), {}, score});
    state.spotter->reset();
  }
  // Only hits whose due time has passed leave `pending` here; the rest wait.
  take_due_hits(state, now, false, due);
}

void judge_window(ListenerState& state, std::span<const float> window, Instant now, std::vector<DueHit>& due) {
  // The gate runs first even when ungated, so its own state keeps advancing.
  const bool speech = state.gate->is_speech(window) || state.ungated;
  if (speech) {
    if (!state.speaking_until) {  // speech begins: the half second before it goes first
      give_spotter(state, state.pre_roll);
      state.pre_roll.clear();
    }
    // Every speech window pushes the end of speech to 600 ms past now.
    state.speaking_until = now + kHangOver;
    ++state.speech_windows;
    state.last_speech = now;
    feed_window(state, window, now, due);
    return;
  }
  if (state.speaking_until && now <= *state.speaking_until) {  // the gate's hang-over
    feed_window(state, window, now, due);
    return;
  }
  // Hits are handed over before the guard ring is cleared, so they still carry its audio.
  if (state.speaking_until) {  // speech has ended
    take_due_hits(state, now, true, due);
    state.guard_ring.clear();
    state.speaking_until.reset();
    state.spotter->new_stream();
  }
  append_capped(state.pre_roll, window, kPreRoll);
}

}  // namespace

float keyword_score(std::string_view json) {
  Result<proto::Json> value = proto::parse_json_line(json);
  // Unreadable JSON, a non-object, or a missing or non-numeric "score" gives 0.
  if (!value || !value->is_object()) return 0.0f;
  auto score = value->find("score");
  if (score == value->end() || !score->is_number()) return 0.0f;
  return score->get<float>();
}

void take_due_hits(ListenerState& state, Instant now, bool all, std::vector<DueHit>& due) {
  std::vector<PendingHit> waiting;
  // `pending` is rebuilt in its order; each hit that falls due copies the guard ring as it stands
  // now.
  for (PendingHit& hit : state.pending) {
    if (all || now >= hit.due)
      due.push_back({std::move(hit.phrase), {state.guard_ring.begin(), state.guard_ring.end()}, hit.score});
    else
      waiting.push_back(std::move(hit));
  }
  state.pending = std::move(waiting);
}

std::vector<proto::Json> detect_in_chunk(ListenerState& state, std::span<const float> samples, Instant now) {
  take_far_audio(state.echo, now);
  const std::vector<float> processed = echo_stage(state.echo, samples, now);
  if (state.echo.dump) state.echo.dump->insert(state.echo.dump->end(), processed.begin(), processed.end());

  std::vector<DueHit> due;
  state.gate_buffer.insert(state.gate_buffer.end(), processed.begin(), processed.end());
  std::size_t at = 0;
  // Leftover samples wait for the next chunk; e.g. 300 then 300 samples give one 512-sample window
  // and 88 left over.
  for (; state.gate_buffer.size() - at >= kWindow; at += kWindow)
    judge_window(state, std::span<const float>(state.gate_buffer).subspan(at, kWindow), now, due);
  // The erase comes after the loop because the windows are spans into gate_buffer.
  state.gate_buffer.erase(state.gate_buffer.begin(), state.gate_buffer.begin() + static_cast<std::ptrdiff_t>(at));

  // While a check is waiting, only its decision becomes an event.
  if (check_waiting(state)) {
    std::vector<proto::Json> events;
    if (std::optional<proto::Json> decided = continue_waiting_check(state, processed, now))
      events.push_back(std::move(*decided));
    return events;
  }
  if (due.empty()) return {};
  return second_check_hits(state, std::move(due), now);
}

void reset_listener(ListenerState& state) {
  state.gate_buffer.clear();
  state.pre_roll.clear();
  state.guard_ring.clear();
  state.pending.clear();
  state.speech_windows = 0;
  state.last_speech.reset();
  state.speaking_until.reset();
  state.gate->reset();
  state.spotter->new_stream();
  drop_waiting_check(state);
  reset_echo(state.echo);
}

}  // namespace morvel::wake
