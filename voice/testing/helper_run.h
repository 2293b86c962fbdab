// A helper program run by a test as the agent runs it: command lines on its
// standard input, its event lines read as they come, each with the time it
// arrived, and its standard error and exit status at the end. Every wait is
// bounded and says what it waited for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "core/process.h"

namespace morvel::voice::testing {

struct EventLine {
  nlohmann::json value;  // the parsed line (null when it was no JSON)
  std::string text;      // the line as written
  std::chrono::steady_clock::time_point at;

  std::string name() const { return value.is_object() ? value.value("event", "") : ""; }
};

// The names of the events, for comparing with what was expected.
std::vector<std::string> names(const std::vector<EventLine>& lines);
// The lines as written, one a line, for failure messages.
std::string dump(const std::vector<EventLine>& lines);

class HelperRun {
 public:
  // Starts `argv` with standard streams piped and `env` added.
  static Result<std::unique_ptr<HelperRun>> start(std::vector<std::string> argv,
                                                  std::vector<std::pair<std::string, std::string>> env,
                                                  std::vector<std::string> unset_env = {});
  ~HelperRun();

  // The next event line within `limit`; nothing at the end of its output or
  // when the limit passes (then `timed_out` is set).
  std::optional<EventLine> next(std::chrono::milliseconds limit);
  // Lines until one named `name` (included), within `limit`.
  std::vector<EventLine> until(const std::string& name, std::chrono::milliseconds limit);
  bool timed_out() const { return timed_out_; }

  Result<void> send(const std::string& line);
  void close_stdin();

  // Waits for the end of its output (killing it after `limit`; standard
  // input stays open till then, since closing it is a command of its own),
  // then gives standard error and the exit status. The event lines not yet
  // taken come back in `rest`.
  struct Ending {
    std::vector<EventLine> rest;
    std::string err;
    ExitStatus status;
  };
  Result<Ending> finish(std::chrono::milliseconds limit);

 private:
  explicit HelperRun(Process process) : process_(std::move(process)) {}

  Process process_;
  // The reader thread owns standard output until its end; the test's thread
  // writes standard input; only after the reader is joined does finish()
  // touch the process again.
  std::thread reader_;
  Receiver<EventLine> lines_;
  bool timed_out_ = false;
};

}  // namespace morvel::voice::testing
