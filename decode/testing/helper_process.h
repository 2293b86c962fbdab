// The built decode helper, run and read as the agent reads it: an answer
// line, then for a success exactly width × height × 3 bytes of frame.
//
//   MORVEL_TRY(HelperProcess helper, HelperProcess::start(MORVEL_DECODE_BINARY));
//   MORVEL_TRY(Answer a, helper.ask(request_line("/photos/a.heic", 2048)));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "proto/message.h"

namespace morvel::decode::testing {

struct Answer {
  std::string line;  // the answer line as written, without its "\n"
  proto::Json value;
  std::string frame;  // the RGB bytes after a success line

  bool ok() const { return value.value("ok", false); }
  std::string error() const { return value.value("error", std::string()); }
  uint32_t width() const { return value.value("width", 0u); }
  uint32_t height() const { return value.value("height", 0u); }
  uint32_t longest() const { return value.value("longest", 0u); }
  // The pixel at (x, y) of the frame.
  std::vector<uint8_t> pixel(uint32_t x, uint32_t y) const;
};

// A request line as the agent writes it; with `memory`, the bytes the agent
// set aside for the decode.
std::string request_line(std::string_view path, uint32_t max, uint64_t memory = 0);
// A request for the size alone, as the agent writes it before a decode.
std::string size_line(std::string_view path);

class HelperProcess {
 public:
  // Starts the helper with its standard input and output piped and its
  // standard error dropped.
  static Result<HelperProcess> start(const std::string& binary, std::vector<std::string> args = {});

  Result<void> send(std::string_view bytes) { return process_.write(bytes); }
  // The next answer; nothing when the output ends before a line.
  Result<std::optional<Answer>> read_answer();
  // Sends one line and reads its answer; the output ending first is an error.
  Result<Answer> ask(std::string_view line);
  // Sends a size request for `path`; its answer has no frame.
  Result<Answer> ask_size(std::string_view path);

  Process& process() { return process_; }

 private:
  explicit HelperProcess(Process p) : process_(std::move(p)) {}
  Process process_;
};

}  // namespace morvel::decode::testing
