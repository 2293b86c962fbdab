#include "agent/serve/sync_callbacks.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "agent/log_targets.h"
#include "core/log.h"
#include "db/lib.h"
#include "db/settings.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

constexpr std::string_view kAppearancePrefix = "appearance.";
constexpr std::array<std::string_view, 3> kAppearance = {"appearance.theme", "appearance.contrast",
                                                         "appearance.text_scale"};

// The synced voice settings (phrases and speaking) as sync left them in the
// index, put in place and acted on. The rest of the shared settings is this
// computer's own and may have been changed and saved since the index was read.
void take_voice_settings(VoiceControl& voice, db::Connection& conn) {
  // Reading never fails: what cannot be read takes its default.
  VoiceSettings now = load_voice_settings(conn);
  std::vector<std::string> before;
  {
    std::lock_guard lock(voice.settings_lock);  // "voice settings"
    before = voice.settings.phrases;
    voice.settings.phrases = now.phrases;
    voice.settings.speak = now.speak;
    now = voice.settings;
  }
  if (now.phrases != before && now.listen) start_wake_listening(voice, true, now.phrases, now.enrolment);
  if (!now.speak) stop_speaking(voice);
  log_event(LogLevel::Info, log_target::kAgent, "voice settings arrived by sync",
            {field("phrases", now.phrases.size()), field("speak", now.speak)});
}

}  // namespace

void publish_sync(EventOutlet& outlet, const cloud::SyncView& view) {
  outlet.emit("sync", proto::sync_status_json(view));
}

bool sync_allowed(const WriteGate& gate) { return !gate.is_closed(); }

void apply_synced_settings(const SyncedSettingsInputs& in, const std::vector<std::string>& keys) {
  auto conn = db::open_index_read_only(in.index);
  if (!conn) {
    log_event(LogLevel::Warn, log_target::kAgent, "settings that arrived by sync could not be read",
              {field_error("error", conn.error())});
    return;
  }
  const bool voice_keys =
      std::ranges::any_of(keys, [](const std::string& key) { return key.starts_with("voice."); });
  if (voice_keys && in.voice) take_voice_settings(*in.voice, *conn);

  proto::Json appearance = proto::Json::object();
  for (std::string_view key : kAppearance) {
    auto value = db::get_setting(*conn, key);
    if (value && *value) appearance[std::string(key.substr(kAppearancePrefix.size()))] = **value;
  }
  if (in.outlet) in.outlet->emit("syncedSettings", proto::Json{{"appearance", appearance}, {"keys", keys}});
}

cloud::SyncCallbacks sync_callbacks(std::shared_ptr<EventOutlet> outlet, std::shared_ptr<WriteGate> gate,
                                    SyncedSettingsInputs settings) {
  cloud::SyncCallbacks callbacks;
  callbacks.gate = [gate = std::move(gate)] { return !gate || sync_allowed(*gate); };
  callbacks.sink = [outlet = std::move(outlet)](const cloud::SyncView& view) {
    if (outlet) publish_sync(*outlet, view);
  };
  callbacks.settings = [settings = std::move(settings)](const std::vector<std::string>& keys) {
    apply_synced_settings(settings, keys);
  };
  return callbacks;
}

}  // namespace morvel::agent
