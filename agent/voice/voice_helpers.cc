#include "agent/voice/voice_helpers.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "agent/voice/sound_devices.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/executable.h"

namespace morvel::agent {

namespace fs = std::filesystem;

namespace {

// The longest event line read; no real event comes near it, and a helper gone
// wrong must not grow the agent's memory without bound.
constexpr std::size_t kMaxEventLine = std::size_t{1} << 20;
// Standard-error lines are cut here: a debug record, not a data channel.
constexpr std::size_t kMaxStderrLine = 16 * 1024;

std::optional<fs::path> helper_path(const char* variable, std::string_view file_name) {
  if (const char* set = std::getenv(variable)) return fs::path(set);
  auto executable = platform::current_executable();
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return executable->parent_path() / file_name;
}

// Drops an unfinished UTF-8 sequence that cutting a line left at its end.
void drop_cut_sequence(std::string& text) {
  std::size_t back = 0;
  while (back < 3 && back < text.size() && (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80)
    ++back;
  if (back == text.size()) return;
  const auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need > back + 1) text.resize(text.size() - 1 - back);
}

template <typename Body>
void start_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

}  // namespace

proto::Json event_value(const proto::Json& event, std::string_view key) {
  auto found = event.find(key);
  return found == event.end() ? proto::Json(nullptr) : *found;
}

std::optional<fs::path> wake_helper_path() { return helper_path("MORVEL_WAKE", "morvel-wake"); }
std::optional<fs::path> voice_helper_path() { return helper_path("MORVEL_VOICE", "morvel-voice"); }
std::optional<fs::path> speak_helper_path() { return helper_path("MORVEL_SPEAK", "morvel-speak"); }

bool is_helper_file(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && !path->empty() && fs::is_regular_file(*path, ec);
}

void set_helper_library_path(SpawnOptions& command, const fs::path& runtime) {
  std::string value = runtime.string();
  if (value.find(':') != std::string::npos) return;
  // An empty value means no folder to the loader; spliced in after a ":" it
  // would become an empty entry, which the loader reads as the current folder.
  const char* inherited = std::getenv("LD_LIBRARY_PATH");
  if (inherited && *inherited) value += ":" + std::string(inherited);
  command.set_env.emplace_back("LD_LIBRARY_PATH", std::move(value));
}

// ---- reading ----

HelperEventReader::HelperEventReader(OwnedFd stdout_end) : lines_(std::move(stdout_end), kMaxEventLine) {}

std::optional<HelperEvent> HelperEventReader::next() {
  while (auto line = lines_.next()) {
    if (line->too_long) continue;
    if (!is_valid_utf8(line->text)) {
      lines_.close();
      return std::nullopt;
    }
    auto value = proto::parse_json_line(line->text);
    if (!value || !value->is_object()) continue;
    auto event = value->find("event");
    if (event == value->end() || !event->is_string()) continue;
    std::string name = event->get<std::string>();
    return HelperEvent{std::move(name), std::move(*value)};
  }
  return std::nullopt;
}

void relog_helper_stderr(OwnedFd stderr_end, std::string target) {
  HelperLines lines(std::move(stderr_end), kMaxStderrLine);
  while (auto line = lines.next()) {
    if (line->too_long) drop_cut_sequence(line->text);
    if (!is_valid_utf8(line->text)) break;
    log_event(LogLevel::Debug, target, line->text);
  }
  lines.close();
}

// ---- writing ----

Result<void> write_helper_command(const OwnedFd& stdin_end, std::string_view line) {
  if (!stdin_end) return fail("writing to the helper: its input is closed");
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  const int fd = stdin_end.get();
  // Up to PIPE_BUF bytes a write is whole or nothing. A longer line (audio for
  // the echo reference) could be cut part-way by a full pipe, so it goes only
  // into an empty pipe, where every page is free for it; a helper that keeps
  // up with its input has always emptied it.
  if (text.size() > PIPE_BUF) {
    int queued = 0;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity < 0 || ::ioctl(fd, FIONREAD, &queued) != 0)
      return fail_with(Error(std::strerror(errno)), "writing to the helper");
    if (queued > 0) return fail("writing to the helper: its input is full");
    if (text.size() > static_cast<std::size_t>(capacity))
      return fail("writing to the helper: the line is longer than its input holds");
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return fail(done == 0 ? "writing to the helper: its input is full"
                            : "writing to the helper: only part of the line went");
    return fail_with(Error(std::strerror(errno)), "writing to the helper");
  }
  return {};
}

// ---- starting ----

StartedHelper::StartedHelper(Process child, OwnedFd in, OwnedFd out, OwnedFd err, std::string target)
    : child_(std::move(child)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)),
      target_(std::move(target)) {}

void StartedHelper::run(Session session) && {
  start_detached([err = std::move(err_), target = std::move(target_)]() mutable {
    relog_helper_stderr(std::move(err), std::move(target));
  });
  start_detached([child = std::move(child_), out = std::move(out_), session = std::move(session)]() mutable {
    {
      HelperEventReader events(std::move(out));
      session(events, child);
    }  // standard output closed first, so a child still writing cannot hang the wait
    child.wait();
  });
}

HelperStart start_helper(const HelperLaunch& launch) {
  using Kind = HelperStartError::Kind;
  if (!is_helper_file(launch.path)) return std::unexpected(HelperStartError{Kind::Missing, Error("no helper")});
  SpawnOptions command;
  command.argv.push_back(launch.path->string());
  command.argv.insert(command.argv.end(), launch.args.begin(), launch.args.end());
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::Pipe;
  command.nonblocking_stdin = true;
  if (launch.runtime) set_helper_library_path(command, *launch.runtime);
  if (launch.pass_input || launch.pass_output) pass_sound_devices(command, launch.pass_input, launch.pass_output);

  auto child = Process::spawn(command);
  if (!child) return std::unexpected(HelperStartError{Kind::Spawn, std::move(child.error())});
  // From here on, returning without the helper drops `child`, which kills
  // and reaps it.
  OwnedFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  if (!in) return std::unexpected(HelperStartError{Kind::NoPipe, Error("no stdin")});
  if (!out) return std::unexpected(HelperStartError{Kind::NoPipe, Error("no stdout")});
  if (!err) return std::unexpected(HelperStartError{Kind::NoPipe, Error("no stderr")});
  return StartedHelper(std::move(*child), std::move(in), std::move(out), std::move(err), launch.target);
}

// ---- publishing ----

void publish_listening(const proto::OutputSender& out, proto::Json value) {
  proto::emit_event(out, "listening", std::move(value));
}
void publish_enrol(const proto::OutputSender& out, proto::Json value) {
  proto::emit_event(out, "enrol", std::move(value));
}
void publish_speech(const proto::OutputSender& out, proto::Json value) {
  proto::emit_event(out, "speech", std::move(value));
}
void publish_voice(const proto::OutputSender& out, proto::Json value) {
  proto::emit_event(out, "voice", std::move(value));
}

}  // namespace morvel::agent
