// A scripted model slot for the second check's decisions: the transcripts
// it is given, in order, and a count of what was asked of it.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "wake/transcriber.h"

namespace morvel::wake::testing {

class FakeTranscriber final : public Transcriber {
 public:
  struct Log {
    std::deque<std::string> transcripts;  // handed out in order; "" once used up
    bool fail_load = false;
    bool fail_transcribe = false;
    int loads = 0, releases = 0;
    std::vector<std::size_t> clips;  // the length of each clip transcribed
  };

  explicit FakeTranscriber(Log& log) : log_(log) {}

  Result<void> load() override {
    if (loaded_) return {};
    ++log_.loads;
    if (log_.fail_load) return fail_with(Error("not a whisper model"), "loading the speech model broken.bin");
    loaded_ = true;
    return {};
  }
  bool loaded() const override { return loaded_; }
  Result<std::string> transcribe(std::span<const float> samples) override {
    log_.clips.push_back(samples.size());
    if (log_.fail_transcribe) return fail_with(Error("the model failed to run"), "transcribing");
    if (log_.transcripts.empty()) return std::string();
    std::string text = std::move(log_.transcripts.front());
    log_.transcripts.pop_front();
    return text;
  }
  void release() override {
    if (loaded_) ++log_.releases;
    loaded_ = false;
  }

 private:
  Log& log_;
  bool loaded_ = false;
};

}  // namespace morvel::wake::testing
