// Voice search: one run of the transcription helper records a spoken
// request until the user stops, transcribes it and reports; every step goes
// to the clients as a "voice" event, and the text, made a spoken command, is
// handed to the installed heard handler.
//
//   auto search = new_voice_search(out, control, listener, speaker, settings_lock, settings, models, runtime);
//   set_voice_handler(*search, [](proto::VoiceOrigin from, const proto::Json& done) {...});
//   auto refused = start_voice_search(search, voice_helper_path(), model, proto::VoiceOrigin::Box);
//   send_voice_command(*search, "stop");   // transcribe what was said so far
//
// While a search runs, wake listening is paused (once, resumed once at its
// end) and the index control's busy flag is set, so indexing yields to the
// recording. One search runs at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/index_control.h"
#include "agent/voice/listen.h"
#include "agent/voice/speak.h"
#include "agent/voice/voice_settings.h"
#include "core/error.h"
#include "core/fd.h"
#include "proto/message.h"
#include "proto/params.h"

namespace morvel::agent {

// "window", "box" or "wake": the "from" of every "voice" event.
std::string_view voice_origin_name(proto::VoiceOrigin origin);

// Called with the origin and the data of a "done" event, on the thread that
// produced the text, with no voice lock held.
using HeardHandler = std::function<void(proto::VoiceOrigin origin, const proto::Json& done)>;

struct HeardSlot {
  std::mutex lock;  // "on heard"
  std::shared_ptr<const HeardHandler> handler;
};

// The running search: its session number and its helper's standard input.
struct RunningSearch {
  uint64_t session = 0;
  OwnedFd input;
};

struct VoiceState {
  std::optional<RunningSearch> running;
};

enum class VoiceRefusal : uint8_t { Model = 0, Helper = 1, Running = 2 };
std::string_view voice_refusal_name(VoiceRefusal refusal);  // "model", "helper", "running"

struct VoiceSearch {
  VoiceSearch(proto::OutputSender out, std::shared_ptr<IndexControl> control, std::shared_ptr<WakeListener> listener,
              std::shared_ptr<Speaker> speaker, std::mutex& settings_lock, const VoiceSettings& settings,
              std::filesystem::path models, std::filesystem::path runtime)
      : out(std::move(out)),
        models(std::move(models)),
        runtime(std::move(runtime)),
        control(std::move(control)),
        listener(std::move(listener)),
        speaker(std::move(speaker)),
        settings_lock(settings_lock),
        settings(settings) {}

  proto::OutputSender out;
  std::filesystem::path models;
  std::filesystem::path runtime;
  std::shared_ptr<IndexControl> control;

  std::mutex lock;  // "voice state"
  VoiceState state;

  std::shared_ptr<WakeListener> listener;
  std::shared_ptr<Speaker> speaker;
  // Voice control's shared settings, read by starts only (which run while
  // voice control lives); sessions work from the copy taken at their start.
  std::mutex& settings_lock;  // "voice settings"
  const VoiceSettings& settings;

  HeardSlot heard;
  std::atomic<uint64_t> sessions{1};  // the next search's number
};

std::shared_ptr<VoiceSearch> new_voice_search(proto::OutputSender out, std::shared_ptr<IndexControl> control,
                                              std::shared_ptr<WakeListener> listener,
                                              std::shared_ptr<Speaker> speaker, std::mutex& settings_lock,
                                              const VoiceSettings& settings, std::filesystem::path models,
                                              std::filesystem::path runtime);

// None when the search started; a refusal is an answer, a failure to start
// the program an error (and then nothing changed).
Result<std::optional<VoiceRefusal>> start_voice_search(const std::shared_ptr<VoiceSearch>& search,
                                                       const std::optional<std::filesystem::path>& helper,
                                                       const std::optional<std::filesystem::path>& model,
                                                       proto::VoiceOrigin origin);
// Writes the line ("stop", "cancel") to the running search's helper; false
// when none runs or the helper has gone.
bool send_voice_command(VoiceSearch& search, std::string_view command);

void set_voice_handler(VoiceSearch& search, HeardHandler handler);
void clear_voice_handler(VoiceSearch& search);
// Calls the installed handler outside "on heard", so clearing the slot never
// waits for a running call; nothing when none is installed.
void call_heard_handler(HeardSlot& slot, proto::VoiceOrigin origin, const proto::Json& done);

}  // namespace morvel::agent
