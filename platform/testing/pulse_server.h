// A sound server of a test's own: a PulseAudio daemon with a private runtime
// folder and socket (never the user's), optional pipe sources fed from FIFOs
// and null sinks, reached through PULSE_SERVER, killed by its pid at the end.
// Tests may run in parallel: every path lives in the test's own folder.
//
//   auto server = PulseServer::start(dir.path(), {{.name = "test_mic", .description = "TestMic"}});
//   FifoWriter mic(server->fifo("test_mic"), 16000, 1);
//   mic.play(samples);                 // at real-time pace, then silence
//   spawn the program under test with server->environment()
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace morvel::platform::testing {

struct PipeSource {
  std::string name;         // the server's id ("test_mic")
  std::string description;  // the device's name as users see it, without spaces ("TestMic")
  uint32_t rate = 16000;
  uint32_t channels = 1;
};

struct NullSink {
  std::string name;
  std::string description;
  uint32_t rate = 0;  // the server's default when 0
};

class PulseServer {
 public:
  // Starts the daemon and waits (up to 20 s) until it answers with every
  // source's FIFO in place. `default_source` names the default when set.
  static Result<std::unique_ptr<PulseServer>> start(const std::filesystem::path& folder,
                                                    const std::vector<PipeSource>& sources,
                                                    const std::vector<NullSink>& sinks = {},
                                                    const std::optional<std::string>& default_source = {});
  ~PulseServer();  // kills the daemon by its pid and reaps it

  // "unix:<socket>", for PULSE_SERVER.
  std::string address() const { return "unix:" + socket_.string(); }
  // The variables a client of this server needs.
  std::vector<std::pair<std::string, std::string>> environment() const;
  std::filesystem::path fifo(const std::string& source) const { return folder_ / (source + ".fifo"); }
  // Runs pactl against this server (to plug, unplug, mute and move the
  // default); its standard output, or its failure with what it said.
  Result<std::string> pactl(const std::vector<std::string>& args) const;
  // The daemon's process id (to stop it and see a server that hangs).
  pid_t pid() const { return daemon_.pid(); }

 private:
  PulseServer(std::filesystem::path folder, Process daemon)
      : folder_(std::move(folder)), socket_(folder_ / "native"), daemon_(std::move(daemon)) {}

  std::filesystem::path folder_;
  std::filesystem::path socket_;
  Process daemon_;
};

// Feeds a pipe source 16-bit samples at real-time pace on a thread of its
// own: what was queued with `play`, gaps where `pause` asked for none, and
// silence whenever nothing is queued, as a real microphone would. While no
// program records, the server leaves the FIFO unread and what is written
// then is lost, but for the FIFO's one page of older audio.
class FifoWriter {
 public:
  FifoWriter(const std::filesystem::path& fifo, uint32_t rate, uint32_t channels);
  ~FifoWriter();  // stops writing and closes the FIFO

  // Interleaved samples, after whatever is queued.
  void play(std::vector<int16_t> samples);
  // Writes nothing at all for `length`, after whatever is queued.
  void pause(std::chrono::milliseconds length);
  // After what is queued, nothing more is written (no silence either).
  void stop_after_queue();

 private:
  // Samples to write, or (when empty) a gap of that length with none.
  struct Step {
    std::vector<int16_t> samples;
    std::chrono::milliseconds gap{0};
  };
  void run();

  int fd_ = -1;
  uint32_t rate_, channels_;
  std::mutex lock_;
  std::deque<Step> queue_;
  bool silent_after_queue_ = true;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace morvel::platform::testing
