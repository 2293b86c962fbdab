/*
 * Reads microphone blocks into one growing buffer and decides when a spoken request has ended. A
 * LoudnessGate steps through fixed 20 ms frames, and when a speech detector is present, the
 * detector's decision replaces the gate's. Each pass of the loop does three things in order: it
 * checks the command slot, waits up to one poll for a block, then updates the decision and prints
 * a level. The meter shares the opening, block wait and level printing but keeps only a sliding
 * window. Failures and cancel end the process from inside these functions.
 */
#include "voice/record.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "voice/audio.h"
#include "voice/events.h"

namespace morvel::voice {
namespace {

using Clock = std::chrono::steady_clock;
// One wait for a block lasts this long, so a stop or cancel command is seen within about this
// time.
constexpr auto kPoll = std::chrono::milliseconds(50);
// No block for longer than this ends the run as a stalled microphone.
constexpr auto kStall = std::chrono::seconds(2);
// At most about 15 level events a second.
constexpr auto kLevelEvery = std::chrono::milliseconds(66);
constexpr auto kMeterLength = std::chrono::seconds(15);

// No input device is reported apart from an error while opening one.
Microphone open_or_fail() {
  Result<std::optional<Microphone>> mic = open_microphone();
  if (!mic) exit_failed("microphone", mic.error().text());
  if (!*mic) exit_failed("no-microphone", "no input device");
  return std::move(**mic);
}

// The next block within one poll; exits on a closed or stalled microphone.
std::optional<Block> next_block(Microphone& mic, Clock::time_point last_block) {
  auto got = mic.samples.recv_for(kPoll);
  if (got.closed) exit_failed("microphone", "the microphone closed");
  // The stall is measured from the last block received, not from this wait, so several empty polls
  // add up.
  if (!got.item && Clock::now() - last_block > kStall) exit_failed("microphone", "the microphone stopped sending audio");
  return std::move(got.item);
}

void print_level(std::span<const float> samples) {
  print_voice_event("level", {{"level", proto::json_f32(meter_level(samples))}});
}

}  // namespace

Recording record(std::optional<SpeechDetector> detector, const CommandSlot& command) {
  std::optional<Microphone> mic(open_or_fail());
  print_voice_event("listening");
  Clock::time_point last_block = Clock::now(), last_level = last_block;

  Recording out;
  out.rate = mic->rate;
  // Room for 8 seconds up front; a longer recording reallocates.
  out.samples.reserve(std::size_t{8} * out.rate);
  // A device below 50 Hz would make frames of no samples and never finish.
  const std::size_t frame_len = std::max<std::size_t>(out.rate / 50, 1);
  // Samples already given to the gate; frames are cut from the whole buffer, so a frame may span
  // two blocks.
  std::size_t frames_done = 0;
  LoudnessGate gate;
  std::optional<RecordingEnd> end;

  while (!end) {
    switch (command.load()) {
      case RecordingCommand::Stop: {
        // On stop, whether anything was heard picks a normal or an early stop; the detector
        // answers when present, else the gate.
        const bool heard = detector ? detector->heard() : gate.heard();
        end = heard ? RecordingEnd::Stopped : RecordingEnd::StoppedEarly;
        // Re-tests the loop condition, which now ends the loop without reading another block.
        continue;
      }
      case RecordingCommand::Cancel:
        // Ends the process with status 0; no "heard" event is written.
        exit_now(0);
      case RecordingCommand::None:
        break;
    }
    std::optional<Block> block = next_block(*mic, last_block);
    if (!block) continue;
    out.samples.insert(out.samples.end(), block->begin(), block->end());
    last_block = Clock::now();
    block.reset();

    // Taken after the insert, since the insert may reallocate and invalidate an earlier span.
    const std::span<const float> all(out.samples);
    // At 48 kHz frame_len is 960: a buffer of 1000 samples with none done gives one frame and
    // leaves 40 for the next block.
    while (all.size() - frames_done >= frame_len) {
      const std::optional<RecordingEnd> decided = gate.step(all.subspan(frames_done, frame_len));
      frames_done += frame_len;
      // With a speech detector the gate only keeps count.
      if (decided && !detector) {
        end = decided;
        break;
      }
    }
    // The detector gets the whole buffer each time, at the device rate, and its decision alone
    // ends the recording.
    if (detector && !end) end = detector->feed(all, out.rate);

    if (Clock::now() - last_level >= kLevelEvery) {
      last_level = Clock::now();
      // Level of up to the last three frames (60 ms), fewer near the start.
      print_level(all.last(std::min(all.size(), 3 * frame_len)));
    }
  }

  mic.reset();  // stops capture
  // Reported in the "heard" event as "speech" or "loudness".
  const bool by_speech = detector.has_value();
  if (detector) detector->release();
  // The gate's levels text is read before the gate is released.
  const std::string levels = gate.levels_text();
  gate.release();
  // Length rounded to one decimal: 52,800 samples at 48 kHz give 1.1.
  const float seconds =
      std::round(static_cast<float>(out.samples.size()) / static_cast<float>(out.rate) * 10.0f) / 10.0f;
  print_voice_event("heard", {{"by", by_speech ? "speech" : "loudness"},
                              {"end", std::string(recording_end_text(*end))},
                              {"levels", levels},
                              {"seconds", proto::json_f32(seconds)}});
  return out;
}

void run_meter(Receiver<std::monostate> stop) {
  Microphone mic = open_or_fail();
  print_voice_event("listening");
  const Clock::time_point started = Clock::now();
  Clock::time_point last_block = started, last_level = started;
  // 100 ms of samples at the device rate.
  const std::size_t window_len = mic.rate / 10;
  std::vector<float> window;

  while (Clock::now() - started < kMeterLength) {
    // A zero wait only looks; a stop message or a dropped sender both end the meter.
    const auto asked = stop.recv_for(std::chrono::milliseconds(0));
    if (asked.item || asked.closed) break;
    std::optional<Block> block = next_block(mic, last_block);
    if (!block) continue;
    window.insert(window.end(), block->begin(), block->end());
    // Drops the oldest samples so that at most window_len remain; a block longer than the window
    // keeps only its tail.
    if (window.size() > window_len) window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(window_len));
    last_block = Clock::now();
    if (Clock::now() - last_level >= kLevelEvery) {
      last_level = Clock::now();
      print_level(window);
    }
  }
  print_voice_event("done");
  exit_now(0);
}

}  // namespace morvel::voice
