#include "agent/startup/services.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "agent/companion/presence.h"
#include "agent/index/idle_release.h"
#include "agent/index/indexer.h"
#include "agent/index/indexing_status.h"
#include "agent/index/model_fetch.h"
#include "agent/index/model_install.h"
#include "agent/index/power.h"
#include "agent/index/runtime_dir.h"
#include "agent/log/scrub.h"
#include "agent/serve/stdio.h"
#include "agent/serve/sync_callbacks.h"
#include "agent/serve/transport.h"
#include "agent/startup/one_shot_modes.h"
#include "agent/upkeep/worker.h"
#include "agent/voice/sound.h"
#include "agent/wake_outcomes/wake_outcomes.h"
#include "cloud/account.h"
#include "cloud/sync.h"
#include "cloud/sync_worker.h"
#include "cloud/url.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/executable.h"
#include "proto/results.h"
#include "search/text_tower.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

template <typename F>
std::thread spawn(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

void join(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// Voice control (wake listening, voice search, enrolment, speech, sound
// devices) over the voice settings loaded from the index.
std::shared_ptr<VoiceControl> start_voice(const proto::OutputSender& out, const AgentOptions& options,
                                          VoiceSettings settings, const Services& s) {
  auto voice = std::make_shared<VoiceControl>(out, fs::path(options.models), std::move(settings), std::nullopt,
                                              s.control);
  // Before listening starts, so that the first phrase heard has its handlers.
  install_voice_handlers(voice, s.presence, fs::path(options.index), s.write_gate);
  listen_after_models(*voice, true);
  // After the wake handler, so that a finished enrolment listens with it.
  start_enrolments(voice, fs::path(options.index), s.write_gate);
  return voice;
}

// Cancels a running voice search and enrolment, then stops wake listening
// and speaking and lets go of the handlers, before the shell and sync stop.
void stop_voice(VoiceControl& voice) {
  (void)send_voice_command(voice, "cancel");
  (void)cancel_enrolment(voice);
  stop_wake_listening(*voice.listener);  // "stop", then end of input; nothing published
  stop_speaking(voice);
  clear_voice_handlers(voice);
}

}  // namespace

std::string hello_line() {
  proto::Json exe = nullptr;
  if (auto path = platform::current_executable()) exe = utf8_lossy(path->string());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (millis < 0) millis = 0;
  proto::Json data = {{"exe", exe},
                      {"pid", static_cast<int64_t>(::getpid())},
                      {"startedAt", millis},
                      {"version", std::string(kAgentVersion)}};
  return proto::encode_message(proto::Message::event("agent", std::move(data)));
}

Result<RunningServices> start_services(const AgentOptions& options, PreparedLibrary library,
                                       std::optional<LibraryClaim> claim,
                                       std::shared_ptr<vault::SecretStore> secrets, StdioStreams stdio) {
  RunningServices running;
  Services& s = running.services;
  s.index_path = options.index;
  s.cache_path = options.cache;
  s.models_path = options.models;

  s.control = std::make_shared<IndexControl>();
  s.power = start_power_watch(s.control);
  auto phase = std::make_shared<IndexPhase>();

  auto [wake_tx, wake_rx] = make_channel<IndexerWake>();
  auto [out, out_rx] = make_channel<proto::OutgoingLine>();
  s.out = out;
  s.indexer_wake = wake_tx;
  running.wake_ = wake_tx;

  MORVEL_TRY(UpkeepStarted upkeep, start_upkeep(options.index, options.cache, s.control, out, wake_tx));
  s.upkeep = upkeep.upkeep;
  s.write_gate = upkeep.upkeep->write_gate;
  running.upkeep_worker_ = std::move(upkeep.worker);

  // Queued before the transport exists: the first lines its writer takes,
  // and so part of the socket's greeting.
  (void)proto::send_message(
      out, proto::Message::event("vault", proto::Json{{"thumbnailKey", proto::hex_encode(library.thumbnail_key)}}));
  publish_log_names(out, library.names);

  RoleQuery role_query;
  if (claim) {
    MORVEL_TRY(SocketTransport transport, start_socket_transport(claim->listener, hello_line(), std::move(out_rx)));
    running.requests = std::move(transport.requests);
    running.writer_ = std::move(transport.writer);
    s.reply_now = std::move(transport.reply_now);
    role_query = transport.has_client_with_role;
    // The transport's threads keep its state for as long as they run.
  } else {
    StdioTransport transport = start_stdio_transport(std::move(out_rx), stdio.in, stdio.out);
    running.requests = std::move(transport.requests);
    running.writer_ = std::move(transport.writer);
  }
  running.claim_ = std::move(claim);

  s.presence = std::make_shared<Presence>(out, role_query, options.window, options.window_args);
  if (options.socket) running.shell_ = start_shell(*options.socket);

  // Catalogue files missing from the models folder come from the archive
  // that ships with the application, on a thread of their own.
  auto installing_models = std::make_shared<std::atomic<bool>>(false);
  running.models_expansion_ =
      start_models_expansion({bundled_models_archive(), options.models, out, wake_tx, installing_models});

  running.indexer_ = spawn([in = IndexerInputs{options.index, options.cache, options.models,
                                               options.places ? std::optional<fs::path>(*options.places)
                                                              : std::nullopt,
                                               s.control, phase, s.upkeep, std::move(wake_rx), wake_tx}]() mutable {
    indexer_thread(std::move(in));
  });
  // Content search: the signatures load ahead of a search, the text tower
  // at the first search with words; the idle release lets both go.
  s.search.start_signature_loader = start_signature_loader;
  // The text model's optimised copy lives in the cache folder, beside the
  // thumbnails (whose upkeep counts only their own names).
  s.search.load_text_tower = [derived = fs::path(options.cache) / std::string(search::kDerivedModelsFolder)](
                                 const fs::path& models) { return search::load_text_tower(models, derived); };
  s.search.text_tower_slot = std::make_shared<TextTowerSlot>();
  running.idle_release_ = spawn([in = IdleReleaseInputs{options.index, options.models, s.control, phase,
                                                        s.search.text_tower_slot, out}]() mutable {
    idle_release_thread(std::move(in));
  });

  s.voice = start_voice(out, options, std::move(library.voice_settings), s);
  s.sound = start_sound_watch(out, s.voice);
  running.cloud_events_ = std::make_shared<EventOutlet>(out);
  s.account = cloud::start_cloud_account(std::move(secrets), cloud::cloud_base_url(), account_sink(running.cloud_events_));
  const fs::path index_path(options.index);
  s.cloud_sync = cloud::start_sync(s.account->state, index_path,
                                   sync_callbacks(running.cloud_events_, s.write_gate,
                                                  {running.cloud_events_, index_path, s.voice}));
  log_event(LogLevel::Info, "morvel_cloud::sync", "the sync thread starts");

  s.downloads = std::make_shared<DownloadSet>();
  s.models = catalogue_model_services();
  s.indexing_status = status_reader(StatusSources{.models = options.models,
                                                  .control = s.control,
                                                  .phase = phase,
                                                  .downloads = s.downloads,
                                                  .installing = installing_models,
                                                  .upkeep = s.upkeep,
                                                  .runtime_library_present = s.models.runtime_library_present});
  s.search.faces_ready = [](const fs::path& models, db::Connection& read_only) {
    return pass_readiness(models, read_only).faces;
  };
  return running;
}

RunningServices::RunningServices(RunningServices&& other) noexcept
    : services(std::move(other.services)),
      requests(std::move(other.requests)),
      stopped_(std::exchange(other.stopped_, true)),
      claim_(std::move(other.claim_)),
      wake_(std::move(other.wake_)),
      shell_(std::exchange(other.shell_, std::nullopt)),
      cloud_events_(std::move(other.cloud_events_)),
      indexer_(std::move(other.indexer_)),
      idle_release_(std::move(other.idle_release_)),
      models_expansion_(std::exchange(other.models_expansion_, std::nullopt)),
      upkeep_worker_(std::move(other.upkeep_worker_)),
      writer_(std::move(other.writer_)) {}

void RunningServices::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Voice first: its helpers use the microphone and the speakers.
  if (services.voice) stop_voice(*services.voice);
  services.voice.reset();
  services.sound.reset();  // its watch thread ends at its next round
  services.presence.reset();
  if (shell_) stop_shell(*shell_);
  if (services.cloud_sync) cloud::stop_sync(*services.cloud_sync);
  // The "cloud" thread ends after the job in hand; what it publishes after
  // this is dropped.
  services.account.reset();
  services.cloud_sync.reset();
  if (cloud_events_) cloud_events_->close();
  if (services.control) services.control->set_stop();
  // A wake ends the indexer's wait at once, rather than at its next look at
  // the stop flag.
  (void)wake_.send(IndexerWake::LookAgain);
  // Every handle goes, with start-up's own output and wake senders: the
  // indexer's wait ends, and once the upkeep worker and the idle release have
  // let go of theirs the writer has no line left to wait for.
  const std::shared_ptr<Upkeep> upkeep = std::move(services.upkeep);
  services = Services();
  wake_ = IndexerWakeSender();
  join(indexer_);
  join(idle_release_);
  // The expansion ends on its own; the writer waits for its last event.
  if (models_expansion_) join(*models_expansion_);
  if (upkeep) stop_upkeep(*upkeep);
  join(upkeep_worker_);
  // Last: it writes every line still queued ("quitting" among them).
  join(writer_);
}

}  // namespace morvel::agent
