// The speaker: the output device chosen by MORVEL_OUTPUT (else the default
// one), a stream at its own rate and channels filled from the output feed,
// and, when asked, the played reporter.
//
//   MORVEL_TRY(SpeechOutput output, open_speech_output(stop, report_played));
//   play_samples(output, speech);   // queued; the first call starts the stream
//   finish_playback(output);
#pragma once

#include <memory>
#include <span>

#include "core/error.h"
#include "speak/input.h"

namespace morvel::speak {

// The open output; dropping it stops the stream and what is queued.
class SpeechOutput {
 public:
  struct Parts;  // the server connection, the stream and its feed

  explicit SpeechOutput(std::unique_ptr<Parts> parts);
  SpeechOutput(SpeechOutput&&) noexcept;
  SpeechOutput& operator=(SpeechOutput&&) noexcept;
  ~SpeechOutput();

  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// Opens the output; nothing plays until the first play_samples. Errors:
// "connecting to the sound server: …", "no output device", "channel count
// must be at least 1", "sample rate must be at least 1 Hz", or the sound
// server's reason the stream could not be made.
Result<SpeechOutput> open_speech_output(StopFlag stop, bool report_played);

// Queues 24 kHz samples at the device's rate and returns at once. The first
// call starts the stream and writes "speaking"; a stream that does not start
// ends the process with "failed", reason "speaker".
void play_samples(SpeechOutput& output, std::span<const float> samples);

// Returns once everything queued was handed to the device (and 150 ms more
// for what it still holds), after 60 s at the most, or within 30 ms of a stop.
void finish_playback(SpeechOutput& output);

}  // namespace morvel::speak
