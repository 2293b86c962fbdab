/*
 * Starts a child program with posix_spawn. Each standard stream goes to a pipe, to /dev/null, or,
 * for any other mode, stays the agent's own descriptor. Process holds the pid and the parent's
 * ends of the pipes. read_line and read_exact share line_buffer_, so bytes already buffered by a
 * line read are handed out before any more are read, and read_all drains whatever remains. A wait
 * that passes its deadline kills and reaps the child. Destruction or move assignment also kills
 * and reaps a child that is still running. status_ holds the exit once it is reaped; after that,
 * kill sends nothing.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

// child_environment reads the agent's environment through this.
extern char** environ;

namespace morvel {
namespace {

Error errno_error(int err) { return Error(std::strerror(err)); }

// Setting the descriptor to -1 turns a second close into a no-op, and it lets "fd >= 0" mean
// "still open".
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends are both above 2, so that a dup2 onto a
// standard stream in the child always makes a fresh descriptor without the
// close-on-exec flag (dup2 of a descriptor onto itself would keep it).
Result<void> make_pipe(int fds[2]) {
  // Both ends close on exec, so only the dup2 copies made for the child reach it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error(errno));
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor from 3 up. A pipe that was given
    // descriptor 0, because standard input was closed, moves up this way.
    int high = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (high < 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(errno_error(err));
    }
    ::close(fds[i]);
    fds[i] = high;
  }
  return {};
}

// Only one of code and signal is set. A status that is neither leaves both empty, which text()
// reports as unknown.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
    s.core_dumped = WCOREDUMP(raw);
  }
  return s;
}

// The environment for a child: the agent's, less the removed and replaced
// names, plus the replacements.
std::vector<std::string> child_environment(const SpawnOptions& o) {
  // The name is the part before the first '='. An entry without '=' counts as a name in full,
  // because substr with npos takes the whole entry.
  auto dropped = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& n : o.unset_env)
      if (n == name) return true;
    // A name that set_env replaces is dropped here, so the child never gets two entries for it.
    for (const auto& [n, v] : o.set_env)
      if (n == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  // Replacements come after the kept entries, in set_env order.
  for (const auto& [n, v] : o.set_env) env.push_back(n + "=" + v);
  return env;
}

// The pointers point into `texts`, which must outlive the result and stay unchanged. The trailing
// nullptr ends the list, as posix_spawn requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::text() const {
  // An exit code takes precedence over a signal.
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    // sigabbrev_np gives the name without "SIG", so signal 9 reads "signal: 9 (SIGKILL)".
    if (const char* name = ::sigabbrev_np(*signal)) out += std::string(" (SIG") + name + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  return "unknown exit status";
}

Result<Process> Process::spawn(const SpawnOptions& o) {
  // This is checked before any pipe is made, so the failure has nothing to close.
  if (o.argv.empty() || o.argv[0].empty()) return fail("starting a program: no program was named");
  const std::string& path = o.argv[0];
  auto failed = [&](int err) { return fail_with(errno_error(err), "starting " + path); };

  // -1 marks an end that was never made, so close_pipes closes only the ends that exist.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // If one pipe fails, the pipes already made are closed before returning.
  for (auto [mode, fds] : {std::pair{o.stdin_mode, in}, {o.stdout_mode, out}, {o.stderr_mode, err}}) {
    if (mode != Stdio::Pipe) continue;
    if (auto r = make_pipe(fds); !r) {
      close_pipes();
      return fail_with(std::move(r.error()), "starting " + path);
    }
  }

  // With O_NONBLOCK, a write into a full pipe fails with EAGAIN instead of blocking, and write()
  // then returns that error.
  if (o.stdin_mode == Stdio::Pipe && o.nonblocking_stdin) {
    const int flags = ::fcntl(in[1], F_GETFL);
    if (flags < 0 || ::fcntl(in[1], F_SETFL, flags | O_NONBLOCK) < 0) {
      const int e = errno;
      close_pipes();
      return failed(e);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  auto stream = [&](Stdio mode, int fds[2], int target, bool child_reads) {
    // The child reads standard input from end 0 and writes its output to end 1. Since make_pipe
    // keeps both ends above 2, the dup2 gives the child a copy without close-on-exec.
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, child_reads ? fds[0] : fds[1], target);
    // Modes other than Pipe and Null add no action, so the child inherits the agent's descriptor
    // for that stream.
    if (mode == Stdio::Null)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
  };
  stream(o.stdin_mode, in, 0, true);
  stream(o.stdout_mode, out, 1, false);
  stream(o.stderr_mode, err, 2, false);
  // Descriptors another thread opened without close-on-exec must not reach
  // the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with no signal blocked, even one blocked on this thread (such as SIGPIPE
  // inside write). Every signal returns to its default, including any the agent ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Process group 0 makes a new group whose id is the child's pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  // The copy gives c_strings writable strings that live until posix_spawn returns.
  std::vector<std::string> args = o.argv;
  std::vector<std::string> env = child_environment(o);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  pid_t pid = -1;
  // argv[0] is used as the path itself, since posix_spawn does not search PATH.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns an error number; it does not set errno.
  if (rc != 0) {
    close_pipes();
    return failed(rc);
  }

  Process p;
  p.pid_ = pid;
  // The parent closes the child's ends. Holding out[1] open would keep stdout from ever reaching
  // end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  p.stdin_fd_ = in[1];
  p.stdout_fd_ = out[0];
  p.stderr_fd_ = err[0];
  return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  // A running child that this object still holds is killed and reaped before it is replaced.
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
  close_all();
  // The exchanges leave `other` with no pid and no descriptors, so its destructor has nothing to
  // kill or close.
  pid_ = std::exchange(other.pid_, -1);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  line_buffer_ = std::move(other.line_buffer_);
  stdout_ended_ = other.stdout_ended_;
  timed_out_ = other.timed_out_;
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

Process::~Process() {
  // A child that has not been reaped is killed and waited for, so it never outlives its Process.
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
  close_all();
}

void Process::close_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void Process::close_stdin() { close_fd(stdin_fd_); }

Result<void> Process::write(std::string_view data) {
  if (stdin_fd_ < 0) return fail("writing to the child: its input is closed");
  // A child that has gone makes the write fail with EPIPE; the SIGPIPE that
  // comes with it is held back on this thread and taken off again, so it
  // never ends the agent.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to something else, so it is left in place.
  const bool was_pending = sigismember(&pending, SIGPIPE);

  int err = 0;
  while (!data.empty()) {
    // A write may take only part of the data; the loop advances past what was written and tries
    // again.
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR, including EAGAIN from a nonblocking input, ends the loop with
      // that error.
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{};
    // With a zero timeout, this takes the pending SIGPIPE away without waiting, and retries only
    // on EINTR.
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The old mask goes back only after the signal has been removed. Unblocked while still pending,
  // the signal would take its default action and end the agent.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err) return fail_with(errno_error(err), "writing to the child");
  return {};
}

Result<bool> Process::wait_readable(std::optional<Deadline> deadline) {
  // With no deadline, the read that follows simply blocks.
  if (!deadline) return true;
  while (true) {
    // Rounding up turns 0.4 ms left into a 1 ms wait rather than a zero poll. The 60 s cap keeps
    // the value in an int, and the loop waits again for the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    const int wait_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
    pollfd fd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno_error(errno), "reading from the child");
    }
    if (ready > 0) return true;
    // A poll that returned empty with time still left, as after the 60 s cap, waits again. Only a
    // deadline that has passed ends the loop.
    if (left.count() <= 0 || std::chrono::steady_clock::now() >= *deadline) break;
  }
  // A child that stopped answering is never left running or unreaped.
  timed_out_ = true;
  kill();
  wait();
  return false;
}

Result<std::optional<std::string>> Process::read_line_until(std::optional<Deadline> deadline) {
  // Text already buffered is still handed out after the output has been closed.
  if (stdout_fd_ < 0 && line_buffer_.empty()) return fail("reading from the child: its output is not piped");
  while (true) {
    auto nl = line_buffer_.find('\n');
    if (nl != std::string::npos) {
      // With "ok\nmore" buffered, this returns "ok" and keeps "more".
      std::string line = line_buffer_.substr(0, nl);
      line_buffer_.erase(0, nl + 1);
      return line;
    }
    // At end of output, the last unterminated text comes back as a line, and the call after it
    // returns nothing.
    if (stdout_ended_ || stdout_fd_ < 0) {
      if (line_buffer_.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::exchange(line_buffer_, {}));
    }
    MORVEL_TRY(bool readable, wait_readable(deadline));
    if (!readable) return fail("the child did not answer in time");
    char buf[8192];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno_error(errno), "reading from the child");
    }
    // A read of zero bytes marks the end, and the next pass of the loop takes the branch at 863.
    if (n == 0) stdout_ended_ = true;
    line_buffer_.append(buf, static_cast<size_t>(n));
  }
}

Result<void> Process::read_exact_until(std::span<uint8_t> out, std::optional<Deadline> deadline) {
  const std::size_t count = out.size();
  if (stdout_fd_ < 0 && line_buffer_.size() < count) return fail("reading from the child: its output is not piped");
  // Bytes buffered by read_line are used first.
  const std::size_t taken = std::min(count, line_buffer_.size());
  std::memcpy(out.data(), line_buffer_.data(), taken);
  line_buffer_.erase(0, taken);
  std::size_t have = taken;
  while (have < count) {
    // Reaching the end before `count` bytes have arrived is an error, and the bytes read so far
    // are not returned.
    if (stdout_ended_)
      return fail("unexpected end of file after " + std::to_string(have) + " of " + std::to_string(count) + " bytes");
    MORVEL_TRY(bool readable, wait_readable(deadline));
    if (!readable) return fail("the child did not answer in time");
    // Reads go straight into `out`, past the buffer.
    ssize_t n = ::read(stdout_fd_, out.data() + have, count - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno_error(errno), "reading from the child");
    }
    if (n == 0) stdout_ended_ = true;
    have += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<std::string>> Process::read_line() { return read_line_until(std::nullopt); }

Result<std::optional<std::string>> Process::read_line(Deadline deadline) { return read_line_until(deadline); }

Result<std::string> Process::read_exact(std::size_t count) {
  std::string out(count, '\0');
  MORVEL_TRY_VOID(read_exact_until(std::span(reinterpret_cast<uint8_t*>(out.data()), count), std::nullopt));
  return out;
}

Result<void> Process::read_exact_into(std::span<uint8_t> out, Deadline deadline) {
  return read_exact_until(out, deadline);
}

Result<ProcessOutput> Process::read_all(std::chrono::milliseconds limit, std::size_t max_bytes) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto timed_out = [&]() -> Result<ProcessOutput> {
    timed_out_ = true;
    kill();
    wait();
    return fail("no answer within " + std::to_string(limit.count()) + " ms");
  };
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cap of one hour keeps the value within poll's int. A deadline already passed gives 0.
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
  };

  // Closing the input lets a child that reads until end of input finish.
  close_stdin();
  ProcessOutput result;
  // Output that read_line had already buffered begins result.out.
  result.out = std::exchange(line_buffer_, {});
  if (stdout_ended_) close_fd(stdout_fd_);

  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    pollfd fds[2];
    int count = 0;
    for (int fd : {stdout_fd_, stderr_fd_})
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    int ready = ::poll(fds, count, remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno_error(errno), "reading from the child");
    }
    // A poll that returns 0 means the whole remaining time passed with nothing to read.
    if (ready == 0) return timed_out();
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      const bool is_out = fds[i].fd == stdout_fd_;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A read interrupted by a signal skips this descriptor for this round; poll reports it again
      // on the next pass.
      if (n < 0 && errno == EINTR) continue;
      // End of stream or a read error closes that stream. The loop ends once both are closed.
      if (n <= 0) {
        close_fd(is_out ? stdout_fd_ : stderr_fd_);
        continue;
      }
      (is_out ? result.out : result.err).append(buf, static_cast<size_t>(n));
      // The limit counts both streams together: with 1000, 600 bytes of output plus 500 of errors
      // exceed it.
      if (result.out.size() + result.err.size() > max_bytes) {
        kill();
        wait();
        return fail("more than " + std::to_string(max_bytes) + " bytes of output");
      }
    }
  }
  stdout_ended_ = true;

  // Its output has ended; the child itself may still linger.
  while (true) {
    if (auto s = try_wait()) {
      result.status = *s;
      return result;
    }
    if (Clock::now() >= deadline) return timed_out();
    // The sleep lasts at most 5 ms. With 0 ms left it is 1 ms, and the deadline check that follows
    // then ends the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, remaining_ms() + 1)));
  }
}

bool Process::kill(int signal_number) {
  // Once the child has been reaped its pid may be reused, so no signal is sent.
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, signal_number) == 0;
}

std::optional<ExitStatus> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, and status_ stays empty.
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

ExitStatus Process::wait() {
  if (status_) return *status_;
  // With no pid (never started, or moved from), the result is an empty status that is not stored.
  if (pid_ <= 0) return ExitStatus{};
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // A failed wait (the child was reaped elsewhere) leaves an unknown status;
  // either way there is nothing left to reap.
  status_ = r == pid_ ? decode_status(raw) : ExitStatus{};
  return *status_;
}

}  // namespace morvel
