// The measuring mode: recorded files through the same detection as the
// microphone, to count false wakes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "wake/events.h"
#include "wake/listen.h"
#include "wake/wave.h"

namespace morvel::wake {
namespace {

// 1600 samples at 16 kHz is 100 ms, the same step the loop adds to `now` for each chunk.
constexpr std::size_t kChunk = 1600;  // 100 ms


// Rounds to 1/scale; e.g. rounded(1.26, 10) is round(12.6) / 10 = 1.3.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

std::vector<std::filesystem::path> measured_files(const std::filesystem::path& path) {
  std::error_code error;
  // A path that is not a folder, or cannot be checked, is returned alone; a folder that cannot be
  // opened gives no files.
  if (!std::filesystem::is_directory(path, error)) return {path};
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(path, error);
  if (error) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // An error while iterating stops the listing but keeps the files already found.
    if (error) break;
    const std::filesystem::path& entry = it->path();
    // Far companions also end in ".wav", so the ".far.wav" suffix is tested separately.
    if (entry.extension() == ".wav" && !entry.native().ends_with(".far.wav")) files.push_back(entry);
  }
  std::sort(files.begin(), files.end());
  return files;
}

void measure(ListenerState& state, const WakeOptions& options) {
  const std::vector<std::filesystem::path> files = measured_files(*options.wav);
  const char* dump_folder = std::getenv("MORVEL_ECHO_DUMP");
  double seconds = 0.0;
  uint64_t wakes = 0;
  for (const std::filesystem::path& file : files) {
    std::optional<Wave> wave = read_wave(file);
    if (!wave) {
      write_note("cannot read " + file.string());
      continue;
    }
    // The reset happens before each file, so no speech, hit or echo state carries over from the
    // previous one.
    reset_listener(state);
    if (!options.no_far) load_far_companion(state.echo, file);
    std::optional<std::vector<float>> samples = to_16k(wave->samples, wave->rate);
    if (!samples) {
      write_note("cannot bring " + std::to_string(wave->rate) + " Hz audio to 16 kHz: " + file.string());
      continue;
    }
    // Only the real audio counts toward the hours, not the padding added next.
    seconds += static_cast<double>(samples->size()) / kRate;
    samples->resize(samples->size() + kRate, 0.0f);  // a hit near the end still reaches the check

    const proto::Json name = file.filename().empty() ? proto::Json(nullptr) : proto::Json(file.filename().string());
    const Instant began = Clock::now();
    // The last chunk may be short; e.g. 36000 samples give chunks 0 to 22, the last one 800
    // samples.
    for (std::size_t k = 0; k * kChunk < samples->size(); ++k) {
      const std::size_t n = std::min(kChunk, samples->size() - k * kChunk);
      // The clock runs on audio time, so the check's 0.3 s delay is measured in samples, not wall
      // time.
      const Instant now = began + std::chrono::milliseconds(100 * k);
      for (proto::Json& event : detect_in_chunk(state, std::span(*samples).subspan(k * kChunk, n), now)) {
        event["file"] = name;
        // "at" is the end of the chunk in seconds; e.g. k = 4 gives 8000 / 16000 = 0.5.
        event["at"] = rounded(static_cast<double>((k + 1) * kChunk) / kRate, 10.0);
        if (event["event"] == "heard") ++wakes;
        print_wake_event(event);
      }
    }
    if (dump_folder && state.echo.dump) write_echo_dump(dump_folder, file, *state.echo.dump);
  }
  if (files.size() >= 2) {
    const double hours = seconds / 3600.0;
    print_wake_event({{"event", "measured"},
                      {"files", files.size()},
                      {"hours", hours},
                      {"per_hour", static_cast<double>(wakes) / std::max(hours, 1e-9)},
                      {"wakes", wakes}});
  }
}

}  // namespace morvel::wake
