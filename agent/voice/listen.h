// Wake listening: while listening is on, one wake helper runs for the user's
// phrases. The listener starts and stops it, pauses it by counting while the
// microphone or the speakers are needed elsewhere, hands every heard phrase
// to the wake handler and tells the clients the state in "listening" events.
//
//   auto listener = new_wake_listener(out, models, runtime);
//   set_wake_handler(*listener, [](const std::string& phrase, const std::optional<std::string>& request) {...});
//   start_wake_listening(listener, true, settings.phrases, settings.enrolment);
//   pause_wake_listening(*listener);   // ... the microphone is ours ...
//   resume_wake_listening(*listener);  // exactly once per pause
//
// Every helper start takes the next generation; a session acts on the shared
// state only while its own generation is the one held, so a replaced
// helper's end is reported by nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/voice/voice_helpers.h"
#include "agent/voice/voice_settings.h"
#include "proto/message.h"

namespace morvel::agent {

// Called with the heard phrase and the words said after it, if any, on the
// session thread that heard them, with no voice lock held.
using WakeHandler = std::function<void(const std::string& phrase, const std::optional<std::string>& request)>;

// The running wake helper as the listener holds it.
struct HeldWakeHelper {
  uint64_t generation = 0;
  OwnedFd input;  // its standard input
};

struct ListenState {
  std::optional<HeldWakeHelper> helper;
  uint32_t pause_count = 0;  // pauses not yet matched by a resume; kept across helpers
  bool echo = false;         // the held helper cancels the computer's own sound
};

struct WakeListener {
  proto::OutputSender out;
  std::filesystem::path models;
  std::filesystem::path runtime;

  std::mutex lock;  // "listen state"
  ListenState state;

  std::atomic<uint64_t> generations{1};  // the next helper's generation

  std::mutex handler_lock;  // "listen state" (the handler slot)
  std::shared_ptr<const WakeHandler> handler;
};

std::shared_ptr<WakeListener> new_wake_listener(proto::OutputSender out, std::filesystem::path models,
                                                std::filesystem::path runtime);

// A helper keeps the handler that was installed when it started.
void set_wake_handler(WakeListener& listener, WakeHandler handler);
void clear_wake_handler(WakeListener& listener);

// Stops a running helper, then, when `listen`, starts one for the phrases
// (with the enrolment entries of those phrases). Failures are logged and
// published as "failed"; nothing is returned.
void start_wake_listening(const std::shared_ptr<WakeListener>& listener, bool listen,
                          const std::vector<std::string>& phrases, const EnrolmentSet& enrolment);
// Writes "stop" to the held helper and closes its input; publishes nothing.
void stop_wake_listening(WakeListener& listener);
bool is_wake_listening(WakeListener& listener);
// Counted: the first pause writes "pause" and publishes "paused", the resume
// that brings the count to 0 (or finds it at 0) writes "resume" and
// publishes "listening", each only while a helper is held.
void pause_wake_listening(WakeListener& listener);
void resume_wake_listening(WakeListener& listener);

// For spoken output, which holds "listen state" while it reads whether a
// helper is held, its echo flag and the pause count: a block of played audio
// as the held helper's echo reference. Nothing when no helper is held.
void write_far_audio(ListenState& state, uint32_t rate, std::string_view samples_base64);

// The wake helper's arguments after its path: the models folder, each phrase,
// "--guard" when the transcription model is there, and "--enrolment" with
// only the entries whose phrase is one of `phrases` (none: no option).
struct WakeArguments {
  std::vector<std::string> args;
  bool checked = false;   // "--guard" was given
  size_t enrolled = 0;    // entries passed in "--enrolment"
};
WakeArguments wake_listen_arguments(const std::filesystem::path& models, const std::vector<std::string>& phrases,
                                    const EnrolmentSet& enrolment);

}  // namespace morvel::agent
