// A scripted keyword spotter for the listening loop's timing: it takes
// samples like the real one (ready once 512 wait, one window used per
// decode) and reports a keyword at the decodes it was told to.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "wake/spotter.h"

namespace morvel::wake::testing {

class FakeSpotter final : public Spotter {
 public:
  struct Log {
    std::vector<std::size_t> accepted;  // each accept's length, in order
    int decodes = 0, resets = 0, streams = 0;
    std::set<int> hits_at;              // decode numbers (from 1) that report a keyword
    std::string keyword = "hey_morvel";
    std::string json = R"({"score": 1.5})";
  };

  explicit FakeSpotter(Log& log) : log_(log) {}

  void accept(std::span<const float> samples) override {
    log_.accepted.push_back(samples.size());
    waiting_ += samples.size();
  }
  bool ready() override { return waiting_ >= 512; }
  void decode() override {
    waiting_ -= 512;
    ++log_.decodes;
  }
  std::optional<KeywordResult> result() override {
    if (!log_.hits_at.contains(log_.decodes)) return KeywordResult{};
    return KeywordResult{log_.keyword, log_.json};
  }
  void reset() override { ++log_.resets; }
  void new_stream() override {
    ++log_.streams;
    waiting_ = 0;
  }

 private:
  Log& log_;
  std::size_t waiting_ = 0;
};

}  // namespace morvel::wake::testing
