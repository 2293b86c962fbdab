// Whether a text is usable as a wake phrase, answered by the wake helper run
// once to completion on the calling thread (the request loop's).
//
//   proto::Json answer = check_wake_phrase(models, "open sesame");
//   // {"ok": true, "phrase": "open sesame"} or {"ok": false, "reason": ...}
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "proto/message.h"

namespace morvel::agent {

// What one check may take before the helper is killed and reaped: it blocks
// the request loop, so it gets a time limit and a cap on what it may write.
struct PhraseCheckLimits {
  std::chrono::milliseconds time{10'000};
  std::size_t output = 64 * 1024;  // standard output and error together
};

// The check with the runtime folder start-up recorded. Answers
// {"ok": false, "reason": "model"} when the wake model is not downloaded or
// will not unpack, {"ok": false, "reason": "helper"} when the helper is
// missing, does not start, overruns a limit (warning "the phrase check did
// not answer in time") or prints anything but one JSON value; otherwise that
// value, an object without its "event" and "pieces" keys.
proto::Json check_wake_phrase(const std::filesystem::path& models, std::string_view phrase);

// The same with the runtime folder and the limits given; the library path
// is led by the runtime folder only when the runtime library is in it.
proto::Json check_wake_phrase(const std::filesystem::path& models, const std::optional<std::filesystem::path>& runtime,
                              std::string_view phrase, PhraseCheckLimits limits);

}  // namespace morvel::agent
