// The microphone as the wake helper listens to it: opened on MORVEL_INPUT
// or the default input, its blocks forwarded into a bounded backlog, and
// brought to 16 kHz when the device runs at another rate.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "voice/audio.h"
#include "wake/backlog.h"
#include "wake/resampler.h"

namespace morvel::wake {

class ListeningMicrophone {
 public:
  // Fails the helper with "no-microphone" or "microphone" when it cannot be
  // opened, and with `refused_rate_reason` when its rate cannot be brought
  // to 16 kHz.
  static ListeningMicrophone open_or_fail(std::string_view refused_rate_reason);

  struct Next {
    std::optional<std::vector<float>> samples;  // 16 kHz
    bool closed = false;
  };
  // The next block within `limit`.
  Next next(std::chrono::milliseconds limit);

  // Stops capture.
  void close() { mic_.reset(); }

 private:
  std::optional<voice::Microphone> mic_;
  std::shared_ptr<AudioBacklog> backlog_;
  std::optional<LinearResampler> resampler_;
};

}  // namespace morvel::wake
