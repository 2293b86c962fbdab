#include "agent/voice/sound_tests.h"

#include <signal.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "agent/voice/voice_helpers.h"
#include "core/fault.h"

namespace morvel::agent {

using proto::Json;

namespace {

template <typename F>
void detach(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

// The end of a test helper, shared by its session and its time limit. The
// session marks the end under the lock before it reaps the child, and the
// limit kills only while the end is unmarked, so the signal never reaches a
// process group the system may have handed to someone else.
struct HelperEnd {
  std::mutex lock;
  std::condition_variable marked;
  bool ended = false;
  bool killed = false;

  void mark() {
    std::lock_guard guard(lock);
    ended = true;
    marked.notify_all();
  }
  bool was_killed() {
    std::lock_guard guard(lock);
    return killed;
  }
};

void limit_helper(std::shared_ptr<HelperEnd> end, pid_t group, std::chrono::milliseconds limit) {
  detach([end = std::move(end), group, limit] {
    std::unique_lock guard(end->lock);
    if (end->marked.wait_for(guard, limit, [&] { return end->ended; })) return;
    end->killed = ::kill(-group, SIGKILL) == 0;
  });
}

// Spawns a test helper in a process group of its own (so the time limit
// ends whatever it started too): only its mode option, the chosen device,
// input and output piped, standard error dropped.
Result<Process> spawn_test_helper(SoundWatch& watch, const std::filesystem::path& path, const char* mode,
                                  bool records) {
  SpawnOptions command;
  command.argv = {path.string(), mode};
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  command.nonblocking_stdin = true;
  command.new_process_group = true;
  pass_sound_devices(command, records, !records);
  MORVEL_TRY(Process child, Process::spawn(command));
  if (watch.after_test_spawn) watch.after_test_spawn(child);
  return child;
}

void publish_test(SoundWatch& watch, Json data) { publish_sound_event(watch.events, "soundTest", std::move(data)); }

Json value_or_null(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? Json(nullptr) : *found;
}

void speaker_test_session(std::shared_ptr<SoundWatch> watch, Process child, OwnedFd output,
                          std::shared_ptr<HelperEnd> end) {
  std::string final_state = "failed";
  {
    HelperEventReader events(std::move(output));
    while (auto e = events.next()) {
      if (e->name == "speaking") publish_test(*watch, Json{{"kind", "speaker"}, {"state", "playing"}});
      if (e->name == "done") final_state = "done";
    }
  }  // the reader closes the output
  child.close_stdin();
  end->mark();
  child.wait();
  if (end->was_killed()) final_state = "failed";
  resume_wake_listening(*watch->voice);
  watch->speaker_playing = false;
  publish_test(*watch, Json{{"kind", "speaker"}, {"state", final_state}});
}

void meter_session(std::shared_ptr<SoundWatch> watch, Process child, OwnedFd output, std::shared_ptr<HelperEnd> end) {
  Json final_event{{"kind", "microphone"}, {"state", "done"}};
  {
    HelperEventReader events(std::move(output));
    while (auto e = events.next()) {
      if (e->name == "level") publish_test(*watch, Json{{"kind", "microphone"}, {"level", value_or_null(e->object, "level")}});
      if (e->name == "failed")
        final_event = Json{{"kind", "microphone"}, {"reason", value_or_null(e->object, "reason")}, {"state", "failed"}};
    }
  }
  end->mark();
  child.wait();
  resume_wake_listening(*watch->voice);
  publish_test(*watch, std::move(final_event));
}

// Pauses wake listening and hands the helper to its session thread, under
// the time limit.
template <typename Session>
void run_test(SoundWatch& watch, Process child, OwnedFd output, Session session) {
  pause_wake_listening(*watch.voice);
  auto end = std::make_shared<HelperEnd>();
  limit_helper(end, child.pid(), watch.test_limit);
  detach([session, watch = watch.shared_from_this(), child = std::move(child), output = std::move(output),
          end = std::move(end)]() mutable { session(std::move(watch), std::move(child), std::move(output), std::move(end)); });
}

}  // namespace

Result<void> test_speaker(SoundWatch& watch) {
  if (watch.speaker_playing.exchange(true)) return {};
  auto path = speak_helper_path();
  if (!is_helper_file(path)) {
    watch.speaker_playing = false;
    return fail("the speech helper is missing");
  }
  auto child = spawn_test_helper(watch, *path, "--tone", false);
  OwnedFd output = child ? child->take_stdout() : OwnedFd();
  if (!output) {
    // A spawned child goes with `child`: killed and reaped.
    watch.speaker_playing = false;
    if (!child) return std::unexpected(child.error());
    return fail("no stdout");
  }
  run_test(watch, std::move(*child), std::move(output), speaker_test_session);
  return {};
}

Result<void> test_microphone(SoundWatch& watch, bool on) {
  std::lock_guard guard(watch.meter_lock);  // the whole run: stop and start never interleave
  if (watch.meter) {
    (void)write_helper_command(watch.meter, "stop");
    watch.meter.reset();
  }
  if (!on) return {};
  auto path = voice_helper_path();
  if (!is_helper_file(path)) return fail("the voice helper is missing");
  MORVEL_TRY(Process child, spawn_test_helper(watch, *path, "--meter", true));
  watch.meter = child.take_stdin();
  OwnedFd output = child.take_stdout();
  if (!output) {
    watch.meter.reset();
    return fail("no stdout");  // the child is killed and reaped on the way out
  }
  run_test(watch, std::move(child), std::move(output), meter_session);
  return {};
}

}  // namespace morvel::agent
