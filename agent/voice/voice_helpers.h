// The mechanics every voice helper use shares: where the helpers are found,
// how one is started with its three pipes and its two threads, how its event
// lines are read, its standard error re-logged and its command lines
// written, and the four publishers of voice events.
//
//   HelperLaunch launch;                       // the use's arguments and devices
//   launch.path = wake_helper_path();
//   launch.args = {"--listen", ...};
//   launch.runtime = runtime_folder;           // wake and speech helpers
//   launch.pass_input = true;
//   launch.target = "wake";
//   auto started = start_helper(launch);
//   if (!started) ... started.error().kind: Missing, Spawn or NoPipe ...
//   const pid_t pid = started->pid();          // tells this helper from a newer one
//   {
//     std::lock_guard lock(state->lock);
//     state->input = started->take_stdin();   // the use's shared state
//     state->pid = pid;
//   }
//   std::move(*started).run([state, pid](HelperEventReader& events, Process& child) {
//     while (auto e = events.next()) ... e->name, e->object ...
//     ... bookkeeping; close state->input if state->pid is still `pid` ...
//   });                                        // the child is reaped after
//   (void)write_helper_command(state->input, "pause");   // under state->lock
//
// What holds:
// - A helper that fails to start is never left running: after a spawn every
//   failure kills and reaps the child.
// - Per started helper there are two threads, unnamed and detached: the
//   re-logging thread on standard error and the session thread on standard
//   output; the session thread reaps the child once the session returns.
// - The agent's end of a helper's standard input never blocks: a command line
//   that does not fit in the pipe whole is a failed write, and every caller
//   ignores the failure (a helper's end shows up through its event stream).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/process.h"
#include "agent/voice/helper_lines.h"
#include "proto/message.h"

namespace morvel::agent {

// ---- where the helpers are ----

// Each helper by its variable (MORVEL_WAKE, MORVEL_VOICE, MORVEL_SPEAK)
// whatever its value, an empty one included; else by its file name beside
// the agent's executable; none when that cannot be had. The file is not
// looked at: see `is_helper_file`.
std::optional<std::filesystem::path> wake_helper_path();
std::optional<std::filesystem::path> voice_helper_path();
std::optional<std::filesystem::path> speak_helper_path();

// Whether a located helper can be started: a path naming a regular file
// (through symbolic links). Anything else counts as a missing helper.
bool is_helper_file(const std::optional<std::filesystem::path>& path);

// Sets LD_LIBRARY_PATH in the command to the runtime folder followed by every
// entry of the agent's own value (empty ones kept). An empty value adds
// nothing: after a ":" it would be an entry naming the current folder. A
// runtime folder whose path holds ":" cannot be one entry, so then the child
// inherits the agent's value unchanged.
void set_helper_library_path(SpawnOptions& command, const std::filesystem::path& runtime);

// ---- reading a helper ----

// One event line: the "event" string and the whole object it came in.
struct HelperEvent {
  std::string name;
  proto::Json object;
};

// A helper's event lines, one by one, until its standard output ends. A line
// may end in "\r\n". Lines that do not parse, values that are not objects
// with a string "event", and lines longer than 1 MiB are skipped
// without a record; a read error or a line that is not UTF-8 ends the stream
// (the rest is not read). The reader owns the pipe and closes it at the end.
// The value of an event's key as the helper sent it; null when absent.
proto::Json event_value(const proto::Json& event, std::string_view key);

class HelperEventReader {
 public:
  explicit HelperEventReader(OwnedFd stdout_end);
  // The next event; none once the stream has ended.
  std::optional<HelperEvent> next();

 private:
  HelperLines lines_;
};

// Body of a re-logging thread: each line of the helper's standard error
// (without "\n" and a "\r" before it) becomes one debug record under
// `target` ("wake", "speak", "voice") whose message is the line as read; a
// line over 16 KiB is cut there, at a character boundary.
// Ends at the end of the stream, a read error or a line that is not UTF-8,
// and closes the pipe.
void relog_helper_stderr(OwnedFd stderr_end, std::string target);

// Writes the line and a "\n" in one piece, or nothing: a full pipe (a helper
// that does not read), a closed input or a helper that has gone is a failure,
// which callers ignore. Call under the use's lock, so lines never interleave.
Result<void> write_helper_command(const OwnedFd& stdin_end, std::string_view line);

// ---- starting a helper ----

struct HelperLaunch {
  std::optional<std::filesystem::path> path;  // from a locator
  std::vector<std::string> args;              // the use's arguments, in its order
  // Wake and speech helpers: the inference runtime's folder for the library
  // path (see set_helper_library_path); none leaves the variable alone.
  std::optional<std::filesystem::path> runtime;
  bool pass_input = false;   // hand over the chosen microphone (MORVEL_INPUT)
  bool pass_output = false;  // hand over the chosen speakers (MORVEL_OUTPUT)
  std::string target;        // "wake", "speak" or "voice": its standard error's log target
};

struct HelperStartError {
  enum class Kind {
    Missing,  // no path, or not a regular file: each use says so in its own words
    Spawn,    // the system refused to start it; `error` holds its reason
    NoPipe,   // a pipe end was missing; `error` reads "no stdin", "no stdout" or "no stderr"
  };
  Kind kind;
  Error error;
};

// A spawned helper whose threads have not started yet. Dropping it unstarted
// kills and reaps the child.
class StartedHelper {
 public:
  StartedHelper(Process child, OwnedFd in, OwnedFd out, OwnedFd err, std::string target);
  StartedHelper(StartedHelper&&) noexcept = default;
  StartedHelper& operator=(StartedHelper&&) noexcept = default;

  pid_t pid() const { return child_.pid(); }
  // The standard-input end, for the use's shared state (once).
  OwnedFd take_stdin() { return std::move(in_); }

  // The session: reads the events and does the use's bookkeeping; it may wait
  // for the child itself (to see its exit status). The child is reaped once it
  // returns.
  using Session = std::function<void(HelperEventReader& events, Process& child)>;
  // Starts the re-logging thread, then the session thread; a thread that
  // cannot be made is the fault "failed to spawn thread".
  void run(Session session) &&;

 private:
  Process child_;
  OwnedFd in_, out_, err_;
  std::string target_;
};

using HelperStart = std::expected<StartedHelper, HelperStartError>;
// Locates, prepares and spawns the helper with three pipes (the agent's input
// end non-blocking).
HelperStart start_helper(const HelperLaunch& launch);

// ---- telling the clients ----

// Each sends {"event": <name>, "data": value} to every client: "listening",
// "enrol", "speech" and "voice". Data keys go out in byte order; a closed
// channel drops the event.
void publish_listening(const proto::OutputSender& out, proto::Json value);
void publish_enrol(const proto::OutputSender& out, proto::Json value);
void publish_speech(const proto::OutputSender& out, proto::Json value);
void publish_voice(const proto::OutputSender& out, proto::Json value);

}  // namespace morvel::agent
