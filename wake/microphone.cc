/*
 * This opens the input device or ends the helper with a reason. It adds a resampler only when the
 * device rate differs from kRate. The capture's samples are handed to forward_microphone, whose
 * backlog next() pops from within a time limit, resampling each block when needed.
 */
#include "wake/microphone.h"

#include <string>

#include "wake/events.h"

namespace morvel::wake {

ListeningMicrophone ListeningMicrophone::open_or_fail(std::string_view refused_rate_reason) {
  Result<std::optional<voice::Microphone>> opened = voice::open_microphone();
  if (!opened) fail_with_reason("microphone", opened.error().text());
  if (!*opened) fail_with_reason("no-microphone", "no input device");
  ListeningMicrophone out;
  out.mic_ = std::move(**opened);
  // At 16 kHz no resampler exists and blocks pass through unchanged.
  if (out.mic_->rate != kRate) {
    out.resampler_ = LinearResampler::make(out.mic_->rate);
    if (!out.resampler_)
      fail_with_reason(refused_rate_reason, "cannot bring " + std::to_string(out.mic_->rate) + " Hz audio to 16 kHz");
  }
  out.backlog_ = forward_microphone(std::move(out.mic_->samples), out.mic_->rate);
  return out;
}

ListeningMicrophone::Next ListeningMicrophone::next(std::chrono::milliseconds limit) {
  AudioBacklog::Next got = backlog_->pop(limit);
  // `closed` is copied even when a block also arrived.
  Next out{.samples = std::nullopt, .closed = got.closed};
  if (got.block) out.samples = resampler_ ? resampler_->resample(*got.block, false) : std::move(*got.block);
  return out;
}

}  // namespace morvel::wake
