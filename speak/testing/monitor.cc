/*
 * Spawns parec on a sink's monitor, writing raw mono float32 into a file, and reads that file back
 * as samples. start polls the file size to learn that recording began. stop waits for one more
 * second of bytes, interrupts parec and loads the file.
 */
#include "speak/testing/monitor.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace morvel::speak::testing {

Result<std::unique_ptr<MonitorRecording>> MonitorRecording::start(
    const std::vector<std::pair<std::string, std::string>>& environment, const std::string& sink, uint32_t rate,
    const std::filesystem::path& file) {
  SpawnOptions o;
  o.argv = {"/usr/bin/parec", "--device=" + sink + ".monitor", "--format=float32le", "--rate=" + std::to_string(rate),
            "--channels=1", "--latency-msec=10", "--raw", file.string()};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  o.set_env = environment;
  MORVEL_TRY(Process parec, Process::spawn(o));
  std::unique_ptr<MonitorRecording> recording(new MonitorRecording(std::move(parec), file, rate));
  // Polls every 10 ms: a non-empty file is success, and parec exiting or 20 s passing is failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) > 0 && !ec) return recording;
    if (auto status = recording->parec_.try_wait()) return fail("parec ended at start (" + status->text() + ")");
    if (std::chrono::steady_clock::now() > deadline) return fail("parec recorded nothing within 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::vector<float>> MonitorRecording::stop() {
  std::error_code ec;
  // One more second of mono float32: at 48000 Hz, 192000 bytes past the current size.
  const std::uintmax_t more = std::filesystem::file_size(file_, ec) + rate_ * sizeof(float);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(file_, ec) < more) {
    if (std::chrono::steady_clock::now() > deadline) return fail("parec stopped recording");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGINT ends parec, and waiting reaps it before the file is read.
  parec_.kill(SIGINT);
  parec_.wait();
  std::ifstream in(file_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return fail("reading " + file_.string());
  // Trailing bytes short of a whole float are dropped, e.g. 10 bytes give 2 samples.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace morvel::speak::testing
