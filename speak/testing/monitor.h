// What a sink of a test's sound server plays, recorded from its monitor by
// parec (pulseaudio-utils) as mono 32-bit float into a file of the test's own.
//
//   auto rec = MonitorRecording::start(server->environment(), "test_speaker", 48000, dir / "rec.raw");
//   ... play ...
//   MORVEL_TRY(std::vector<float> heard, rec->stop());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace morvel::speak::testing {

class MonitorRecording {
 public:
  // Starts parec on the sink's monitor and waits (up to 20 s) until the
  // first audio (silence, while nothing plays) has arrived.
  static Result<std::unique_ptr<MonitorRecording>> start(
      const std::vector<std::pair<std::string, std::string>>& environment, const std::string& sink, uint32_t rate,
      const std::filesystem::path& file);

  // Records another second (the sink's own latency and a late parec are
  // covered by it, on a busy machine too), then ends the recording and gives
  // every sample recorded.
  Result<std::vector<float>> stop();

 private:
  MonitorRecording(Process parec, std::filesystem::path file, uint32_t rate)
      : parec_(std::move(parec)), file_(std::move(file)), rate_(rate) {}

  Process parec_;
  std::filesystem::path file_;
  uint32_t rate_;
};

}  // namespace morvel::speak::testing
