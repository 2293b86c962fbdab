/*
 * Buffers incoming samples and hands them to the speech gate one kWindow at a time. While no
 * segment is open, non-speech windows fill a pre-roll capped at kTakePreRoll samples, and the
 * first speech window opens a segment seeded with it. The segment closes after kTakeSilence of
 * trailing non-speech, or once it held kTakeLongest, and the gate is then reset. A closed segment
 * is kept only if it holds at least kTakeShortest apart from the pre-roll and the trailing
 * silence.
 */
#include "wake/takes.h"

namespace morvel::wake {

std::vector<std::vector<float>> TakeCutter::feed(std::span<const float> samples) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  std::vector<std::vector<float>> takes;
  std::size_t at = 0;
  for (; buffer_.size() - at >= kWindow; at += kWindow)
    if (std::optional<std::vector<float>> take = window(std::span<const float>(buffer_).subspan(at, kWindow)))
      takes.push_back(std::move(*take));
  // Consumed windows are erased in one step; fewer than kWindow samples stay behind for the next
  // feed.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  return takes;
}

std::optional<std::vector<float>> TakeCutter::window(std::span<const float> window) {
  const bool speech = gate_.is_speech(window);
  if (!segment_) {
    if (speech) {
      segment_.emplace(pre_roll_.begin(), pre_roll_.end());
      segment_->insert(segment_->end(), window.begin(), window.end());
      lead_ = pre_roll_.size();
      pre_roll_.clear();
      trailing_ = 0;
    } else {
      pre_roll_.insert(pre_roll_.end(), window.begin(), window.end());
      if (pre_roll_.size() > kTakePreRoll)
        pre_roll_.erase(pre_roll_.begin(), pre_roll_.end() - static_cast<std::ptrdiff_t>(kTakePreRoll));
    }
    return std::nullopt;
  }
  const std::size_t held = segment_->size();
  segment_->insert(segment_->end(), window.begin(), window.end());
  trailing_ = speech ? 0 : trailing_ + kWindow;
  if (trailing_ < kTakeSilence && held < kTakeLongest) return std::nullopt;
  gate_.reset();
  std::vector<float> segment = std::move(*segment_);
  segment_.reset();
  // With a full pre-roll every burst would pass for a take if the half
  // second before it counted as speech.
  if (segment.size() - lead_ - trailing_ < kTakeShortest) return std::nullopt;
  return segment;
}

}  // namespace morvel::wake
