// One child-process type for every place that starts a helper program (the
// shell, the window, the decode, wake, voice and speech helpers).
//
//   SpawnOptions o;
//   o.argv = {helper, "--probe"};
//   o.stdin_mode = Stdio::Null;
//   o.stdout_mode = Stdio::Pipe;
//   MORVEL_TRY(Process p, Process::spawn(o));
//   MORVEL_TRY(ProcessOutput out, p.read_all(std::chrono::seconds(10)));
//
// What must hold:
// - A child is always reaped: `wait`, `try_wait` and `read_all` reap it, and a
//   `Process` destroyed while its child still runs kills and reaps it.
// - No descriptor of the agent leaks into a child: the pipes are made with
//   O_CLOEXEC and the child closes every descriptor above 2 before it runs.
// - A child starts with default signal dispositions and an empty signal mask,
//   whatever the agent ignores or blocks.
// - Writing to a child that has gone is an error value, never a SIGPIPE.
//
// Thread-safety: a `Process` is used by one thread at a time; callers that
// share one (the shell keeper and shutdown) guard it with their own lock.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace morvel {

// What a child's standard stream is connected to.
enum class Stdio {
  Inherit,  // the agent's own stream
  Pipe,     // a pipe the agent holds the other end of
  Null,     // /dev/null
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path; it is not searched in PATH
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  std::vector<std::string> unset_env;  // variables removed from the child's copy of the environment
  std::vector<std::pair<std::string, std::string>> set_env;  // variables set (or replaced) in it
  bool new_process_group = false;  // the child leads a process group of its own
  // The agent's end of a piped standard input does not block: a write that
  // finds the pipe full fails at once (EAGAIN) instead of waiting for a child
  // that may never read. The child's own end stays blocking.
  bool nonblocking_stdin = false;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  bool success() const { return code && *code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" when so.
  std::string text() const;
};

// Everything a child wrote, collected to the end.
struct ProcessOutput {
  std::string out;  // standard output (empty unless piped)
  std::string err;  // standard error (empty unless piped)
  ExitStatus status;
};

class Process {
 public:
  // Starts the child. Fails with "starting " + argv[0] and the cause.
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that still runs; closes the pipes.
  ~Process();

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input.
  Result<void> write(std::string_view data);
  // Closes the agent's end of the child's standard input (the child reads
  // end of input). Does nothing when there is none.
  void close_stdin();

  // Hand the agent's end of a piped stream to another owner (a use's shared
  // state, a reading thread); the `Process` keeps the child itself, which it
  // still reaps. Empty when the stream was not piped or was taken already.
  // Standard output is taken before anything is read through this `Process`.
  OwnedFd take_stdin() { return OwnedFd(std::exchange(stdin_fd_, -1)); }
  OwnedFd take_stdout() { return OwnedFd(std::exchange(stdout_fd_, -1)); }
  OwnedFd take_stderr() { return OwnedFd(std::exchange(stderr_fd_, -1)); }

  // The next line of standard output without its "\n"; nothing at end of
  // output. A last line without "\n" still counts.
  Result<std::optional<std::string>> read_line();

  // Exactly `count` bytes of standard output, taking first what reading a
  // line left over (the binary data that follows a line, such as a frame).
  // Fails with "unexpected end of file after N of M bytes" when it ends
  // first.
  Result<std::string> read_exact(std::size_t count);

  // The same two reads for a child that may hang: when `deadline` passes
  // before the line or the last byte has come, the child is killed and
  // reaped, the read fails with "the child did not answer in time" and
  // timed_out() turns true. read_exact_into fills `out` in place (a frame
  // goes straight into its image).
  using Deadline = std::chrono::steady_clock::time_point;
  Result<std::optional<std::string>> read_line(Deadline deadline);
  Result<void> read_exact_into(std::span<uint8_t> out, Deadline deadline);
  bool timed_out() const { return timed_out_; }

  // Closes standard input, collects standard output and error to their end and
  // reaps the child, all within `limit`. When the limit passes first the child
  // is killed and reaped, the result is the error "no answer within N ms" and
  // timed_out() turns true.
  // With `max_bytes`, a child whose standard output and error together grow
  // past it is killed and reaped as well ("more than N bytes of output"), so
  // a runaway child cannot fill the agent's memory.
  Result<ProcessOutput> read_all(std::chrono::milliseconds limit,
                                 std::size_t max_bytes = static_cast<std::size_t>(-1));

  // Sends a signal (SIGKILL unless told). False when the child was already
  // reaped or the signal could not be sent.
  bool kill(int signal_number = SIGKILL);

  // Reaps the child when it has ended; nothing while it runs. A failure of
  // the question also gives nothing.
  std::optional<ExitStatus> try_wait();
  // Waits for the child to end and reaps it (returns the recorded status
  // when it was reaped already).
  ExitStatus wait();

  bool reaped() const { return status_.has_value(); }

 private:
  Process() = default;
  void close_all();
  // Waits until standard output can be read or has ended; false when the
  // deadline passed first (the child is then killed and reaped).
  Result<bool> wait_readable(std::optional<Deadline> deadline);
  Result<std::optional<std::string>> read_line_until(std::optional<Deadline> deadline);
  Result<void> read_exact_until(std::span<uint8_t> out, std::optional<Deadline> deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string line_buffer_;  // standard output read ahead of the last line
  bool stdout_ended_ = false;
  bool timed_out_ = false;
  std::optional<ExitStatus> status_;
};

}  // namespace morvel
