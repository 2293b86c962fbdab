/*
 * Starts a private PulseAudio daemon for a test and feeds its pipe sources. `start` builds the
 * daemon's command line from the sources and sinks and spawns it with its home, runtime and config
 * folders inside the test folder. It then polls until the socket accepts a connection and every
 * source's FIFO exists, and `pactl` runs the control tool against that same socket. `FifoWriter`
 * owns a thread that drains a mutex-guarded queue of sample runs and gaps, pacing its writes on
 * the steady clock. Its destructor sets the atomic stop flag and joins the thread before closing
 * the descriptor.
 */
#include "platform/testing/pulse_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace morvel::platform::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Probes readiness only: the connection is closed at once. `start` has already refused paths too
// long for sun_path, so strncpy does not cut them here.
bool answers(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<PulseServer>> PulseServer::start(const std::filesystem::path& folder,
                                                        const std::vector<PipeSource>& sources,
                                                        const std::vector<NullSink>& sinks,
                                                        const std::optional<std::string>& default_source) {
  // Failures to create the folders are not reported here; the wait below is what decides whether
  // the server came up.
  std::error_code ec;
  std::filesystem::create_directories(folder / "runtime", ec);
  std::filesystem::create_directories(folder / "home", ec);
  const std::filesystem::path socket = folder / "native";
  // The comparison is >= because sun_path also needs room for the terminating zero.
  if (socket.string().size() >= sizeof(sockaddr_un{}.sun_path)) return fail("the test folder's path is too long for a socket");

  SpawnOptions o;
  // The daemon stays in the foreground, so the spawned process is the daemon itself, and it never
  // exits when idle. The native protocol listens on the private socket and accepts anonymous
  // clients.
  o.argv = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
            "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
            "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"};
  for (const PipeSource& s : sources) {
    o.argv.push_back("-L");
    // Module arguments are separated by spaces, which is why a description may hold none; the file
    // is the same path `fifo` returns.
    o.argv.push_back("module-pipe-source source_name=" + s.name + " file=" + (folder / (s.name + ".fifo")).string() +
                     " format=s16le rate=" + std::to_string(s.rate) + " channels=" + std::to_string(s.channels) +
                     " source_properties=device.description=" + s.description);
  }
  for (const NullSink& s : sinks) {
    o.argv.push_back("-L");
    // A rate of 0 leaves the rate argument out, so the server's default applies.
    o.argv.push_back("module-null-sink sink_name=" + s.name + (s.rate ? " rate=" + std::to_string(s.rate) : "") +
                     " sink_properties=device.description=" + s.description);
  }
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  // Variables that could point the daemon at the user's server, session bus or devices are
  // removed, and HOME and the XDG folders are redirected into the test folder.
  o.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SINK", "PULSE_SOURCE"};
  o.set_env = {{"HOME", (folder / "home").string()},
               {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
               {"XDG_CONFIG_HOME", (folder / "home" / ".config").string()}};
  MORVEL_TRY(Process daemon, Process::spawn(o));
  // The object exists before the wait, so every early return below destroys it, which kills and
  // reaps the daemon.
  std::unique_ptr<PulseServer> server(new PulseServer(folder, std::move(daemon)));

  // The loop polls every 20 ms until the socket answers and each FIFO file exists. A daemon that
  // has already exited is reported with its status instead of waiting out the full 20 s.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool ready = answers(socket);
    for (const PipeSource& s : sources) ready = ready && std::filesystem::exists(server->fifo(s.name), ec);
    if (ready) break;
    if (auto status = server->daemon_.try_wait())
      return fail("the sound server ended at start (" + status->text() + ")");
    if (Clock::now() > deadline) return fail("the sound server did not answer within 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The default source is set only once the server answers.
  if (default_source) MORVEL_TRY_VOID(server->pactl({"set-default-source", *default_source}), "setting the default source");
  return server;
}

// Both output streams are collected for up to 20 s. A failed exit names the subcommand (the first
// argument) together with pactl's standard error.
Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  SpawnOptions p;
  p.argv = {"/usr/bin/pactl", "-s", address()};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.stdin_mode = Stdio::Null;
  p.stdout_mode = Stdio::Pipe;
  p.stderr_mode = Stdio::Pipe;
  MORVEL_TRY(Process pactl, Process::spawn(p));
  MORVEL_TRY(ProcessOutput out, pactl.read_all(std::chrono::seconds(20)));
  if (!out.status.success()) return fail("pactl " + (args.empty() ? std::string() : args[0]) + ": " + out.err);
  return out.out;
}

PulseServer::~PulseServer() {
  // SIGKILL needs no cooperation from the daemon; the wait then reaps it, so no zombie is left
  // behind.
  daemon_.kill(SIGKILL);
  daemon_.wait();
}

std::vector<std::pair<std::string, std::string>> PulseServer::environment() const {
  return {{"PULSE_SERVER", address()}};
}

FifoWriter::FifoWriter(const std::filesystem::path& fifo, uint32_t rate, uint32_t channels)
    : rate_(rate), channels_(channels) {
  // A server killed first must not take the test down with it.
  std::signal(SIGPIPE, SIG_IGN);
  // The server holds the FIFO open for reading, so this does not wait.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The smallest FIFO, so a recording that starts late begins with at most
  // a page of older audio, not seconds of it.
  if (fd_ >= 0) ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  // The thread starts last because run reads fd_, rate_ and channels_. When the FIFO did not open,
  // fd_ stays -1 and the thread keeps its pace without writing anything.
  thread_ = std::thread([this] { run(); });
}

FifoWriter::~FifoWriter() {
  // stopping_ is checked once per loop turn, so the join may wait out one pending sleep. Closing
  // after the join keeps run from writing to a closed descriptor.
  stopping_ = true;
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void FifoWriter::play(std::vector<int16_t> samples) {
  std::lock_guard guard(lock_);
  // Appended under the lock; run takes steps from the front, so steps play in the order they were
  // queued.
  queue_.push_back({std::move(samples), {}});
}

void FifoWriter::pause(std::chrono::milliseconds length) {
  std::lock_guard guard(lock_);
  queue_.push_back({{}, length});
}

void FifoWriter::stop_after_queue() {
  std::lock_guard guard(lock_);
  // There is no call that sets the flag back. Once the queue drains, run keeps advancing its clock
  // without writing.
  silent_after_queue_ = false;
}

void FifoWriter::run() {
  // 10 ms a write, each due at its place on the clock, so a slightly late
  // wake-up catches up instead of slowing the stream.
  const std::size_t chunk = std::max<std::size_t>(rate_ / 100, 1) * channels_;
  // With rate 16000 and 1 channel, a chunk is 160 samples lasting 10000 µs. At 44100 Hz stereo it
  // is 882 samples (441 frames), still 10000 µs. The max(…, 1) keeps rates below 100 from giving
  // an empty chunk.
  const auto chunk_time = std::chrono::microseconds(1'000'000 * (chunk / channels_) / rate_);
  auto due = Clock::now();
  std::vector<int16_t> current;
  std::size_t at = 0;
  const std::vector<int16_t> silence(chunk, 0);
  while (!stopping_) {
    std::this_thread::sleep_until(due);
    // A long stall of this thread is not made up in a burst.
    if (Clock::now() - due > std::chrono::milliseconds(100)) due = Clock::now();
    if (at >= current.size()) {
      current.clear();
      at = 0;
      std::unique_lock guard(lock_);
      if (!queue_.empty()) {
        Step step = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        // A gap step moves the due time by the gap and writes nothing, so a pause means no data at
        // all, not zeros.
        if (step.samples.empty()) {
          due += step.gap;
          continue;
        }
        current = std::move(step.samples);
      } else if (!silent_after_queue_) {
        // The queue is empty and silence is off: nothing is written, but the clock still advances
        // one chunk so the loop does not spin.
        guard.unlock();
        due += chunk_time;
        continue;
      }
    }
    // With no current run, a chunk of zeros is written. Otherwise up to one chunk of the run is
    // written, and the run's last piece may be shorter.
    const int16_t* data = silence.data();
    std::size_t count = chunk;
    if (at < current.size()) {
      data = current.data() + at;
      count = std::min(chunk, current.size() - at);
      at += count;
    }
    // While nothing records, the server leaves the FIFO unread; what does not
    // fit then is lost, as a microphone's sound is when nobody listens.
    if (fd_ >= 0) {
      const char* bytes = reinterpret_cast<const char*>(data);
      std::size_t left = count * sizeof(int16_t);
      while (left > 0) {
        const ssize_t n = ::write(fd_, bytes, left);
        // A partial write advances and retries, and EINTR retries. Any other failure or a zero
        // return drops the rest of the chunk; for example, EAGAIN on a full FIFO, since it was
        // opened non-blocking.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // The due time moves by what this turn covered, so a short last piece takes proportionally
    // less time: 80 mono samples at 16000 Hz take 5000 µs.
    due += std::chrono::microseconds(1'000'000 * (count / channels_) / rate_);
  }
}

}  // namespace morvel::platform::testing
