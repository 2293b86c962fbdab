#include "agent/startup/startup.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/index/decoder.h"
#include "agent/index_control.h"
#include "agent/index/indexing_status.h"
#include "agent/index/indexer.h"
#include "agent/log/logging.h"
#include "agent/index/model_downloads.h"
#include "agent/upkeep/old_thumbnails.h"
#include "agent/startup/options.h"
#include "agent/index/power.h"
#include "agent/startup/prepare_index.h"
#include "agent/companion/presence.h"
#include "agent/startup/one_shot_modes.h"
#include "agent/serve/requests.h"
#include "agent/index/runtime_dir.h"
#include "agent/log/scrub.h"
#include "agent/companion/shell_keeper.h"
#include "agent/serve/sync_link.h"
#include "agent/startup/socket_setup.h"
#include "agent/serve/stdio.h"
#include "agent/serve/transport.h"
#include "agent/upkeep/upkeep.h"
#include "agent/upkeep/worker.h"
#include "agent/voice/voice.h"
#include "cloud/account.h"
#include "cloud/sync.h"
#include "core/thread_name.h"
#include "core/channel.h"
#include "core/fault.h"
#include "core/utf8.h"
#include "db/lib.h"
#include "db/vector.h"
#include "platform/executable.h"
#include "platform/runtime_library.h"
#include "proto/message.h"
#include "proto/results.h"
#include "scan/index.h"
#include "vault/library_key.h"
#include "vault/vault_store.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "morvel_agent";

template <typename F>
std::thread spawn(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

// Voice control (wake listening, voice search, enrolment, speech, sound
// devices) over the voice settings loaded from the index.
std::shared_ptr<VoiceControl> start_voice(const proto::OutputSender& out, const AgentOptions& options,
                                          VoiceSettings settings) {
  auto voice = std::make_shared<VoiceControl>(out, fs::path(options.models), std::move(settings));
  WakeRequest listen;
  {
    std::lock_guard lock(voice->settings_lock);  // "voice settings"
    listen = {voice->settings.listen, voice->settings.phrases, voice->settings.enrolment};
  }
  if (listen.listen) start_wake_listening(*voice, true, std::move(listen.phrases), std::move(listen.enrolment));
  return voice;
}

// Cancels a running voice search and enrolment, then stops wake listening
// and speaking, before the shell and sync stop.
void stop_voice(VoiceControl& voice) {
  (void)send_voice_command(voice, "cancel");
  (void)cancel_enrolment(voice);
  start_wake_listening(voice, false, {}, {});  // stops a running wake helper, starts none
  stop_speaking(voice);
}

// The cloud account (signed out until the account thread exists) and the
// sync worker, which for now only takes its commands until it is stopped.
struct CloudParts {
  std::shared_ptr<cloud::Cloud> account;
  std::shared_ptr<cloud::Sync> sync;
};

CloudParts start_cloud(const std::string& key_folder) {
  CloudParts parts;
  parts.account = cloud::start_cloud_account(vault::new_vault_store(key_folder), cloud::cloud_base_url());
  parts.sync = cloud::start_sync();
  log_event(Level::Info, "morvel_cloud::sync", "the sync thread starts");
  return parts;
}

// Stops sync, then lets go of the account state.
void stop_cloud(CloudParts& cloud) {
  if (cloud.sync) cloud::stop_sync(*cloud.sync);
  cloud = CloudParts();
}

void log_starting(const AgentOptions& o) {
  std::vector<Field> fields = {field_display("index", o.index), field_display("cache", o.cache),
                               field_display("models", o.models)};
  if (o.logs) fields.push_back(field_display("log", *o.logs));
  if (o.socket) fields.push_back(field_display("socket", *o.socket));
  log_event(Level::Info, kTarget, "agent starting", fields);
}

// Socket mode's steps before anything of the library changes. Nothing when
// another agent holds the lock.
struct Listening {
  AgentLock lock;
  int fd;
};
Result<std::optional<Listening>> claim_socket(const std::string& socket_path) {
  MORVEL_TRY_VOID(check_socket_path(socket_path));
  MORVEL_TRY(auto lock, take_agent_lock(lock_path_for(socket_path)));
  if (!lock) {
    log_event(Level::Info, kTarget, "another agent has this library, leaving it be",
              {field_display("socket", socket_path)});
    return std::optional<Listening>();
  }
  MORVEL_TRY_VOID(remove_stale_socket(socket_path));
  MORVEL_TRY(int fd, bind_listener(socket_path));
  return std::optional<Listening>(Listening{std::move(*lock), fd});
}

Result<vault::LibraryKeys> unlock_library_key(const std::string& key_folder) {
  auto keys = vault::load_library_key(key_folder);
  if (!keys) return fail_with(std::move(keys.error()), "unlocking the library key");
  const std::string kept_in =
      keys->kept_in.home == vault::KeptIn::Home::keychain ? "the system keyring" : keys->kept_in.path;
  log_event(Level::Info, kTarget, "library key ready", {field_display("kept_in", kept_in), field("new", keys->is_new)});
  return keys;
}

Result<void> prepare_index_file(const AgentOptions& o, const vault::LibraryKeys& keys) {
  MORVEL_TRY(auto outcome, prepare_index(o.index, o.cache, keys.index, keys.is_new));
  if (outcome.kind == PrepareOutcome::Kind::EncryptedNow) {
    log_event(Level::Info, kTarget, kEncryptedNowMessage);
  } else if (outcome.kind == PrepareOutcome::Kind::SetAside) {
    log_event(Level::Warn, kTarget, kSetAsideMessage, {field_display("aside", outcome.aside.string())});
  }
  return {};
}

std::string key_folder_of(const std::string& index) { return parent_folder(index); }

// The serving modes, from the parsed options on.
Result<void> serve(const AgentOptions& options) {
  const std::string key_folder = key_folder_of(options.index);
  auto store = vault::new_vault_store(key_folder);

  init_logging(options.log_filter);
  // Prepares the window launcher: nothing to do ahead of need on this system.

  std::optional<Listening> listening;
  if (options.socket) {
    MORVEL_TRY(listening, claim_socket(*options.socket));
    if (!listening) return {};
  }
  attach_log_file(options.logs, *store);

  log_starting(options);
  const auto executable = platform::current_executable();
  const fs::path runtime = choose_runtime_dir(executable, options.models);

  // A hook installed after a good probe keeps the pool for the process.
  bool heic_decoded = false;
  if (auto helper = probe_decode_helper()) {
    (void)start_decoder_pool(*helper);
    heic_decoded = true;
    log_event(Level::Info, kTarget, "HEIC is decoded with the system's decoder");
  }

  set_runtime_dir(runtime);
  if (!runtime_library_in(runtime))
    log_event(Level::Warn, kTarget, "no inference runtime, indexing metadata only",
              {field_display("dir", runtime.string())});

  remove_retired_models(options.models);

  MORVEL_TRY(vault::LibraryKeys keys, unlock_library_key(key_folder));
  // The vector extension is registered for the process by the index's
  // first open, before any connection uses it.
  MORVEL_TRY_VOID(prepare_index_file(options, keys));
  vault::set_index_key(keys.index);
  vault::set_thumbnail_key(keys.thumbnails);

  spawn([cache = fs::path(options.cache), key = keys.thumbnails] { seal_old_thumbnails(cache, key); }).detach();

  MORVEL_TRY(db::Connection conn, db::open_index(options.index));
  // HEIF photos given up on only for want of a decoder are tried again now.
  if (heic_decoded)
    if (auto forgotten = scan::forget_missing_decoder_failures(conn); !forgotten)
      log_event(Level::Warn, kTarget, "HEIC photos that failed before could not be queued again",
                {field_error("error", forgotten.error())});
  if (auto planned = db::refresh_planner_statistics(conn); !planned)
    log_event(Level::Warn, kTarget, "the index's query statistics could not be refreshed; searches may be slower",
              {field_error("error", planned.error())});
  const std::vector<std::string> names = scrub_names_pattern(conn).value_or(std::vector<std::string>{});
  db::register_signature_cache(options.index);
  VoiceSettings voice_settings = load_voice_settings(conn).value_or(VoiceSettings{});

  auto control = std::make_shared<IndexControl>();
  auto power = start_power_watch(control);
  auto phase = std::make_shared<IndexPhase>();

  auto [wake_tx, wake_rx] = make_channel<IndexerWake>();
  auto [out, out_rx] = make_channel<std::string>();

  MORVEL_TRY(UpkeepStarted upkeep, start_upkeep(options.index, options.cache, control, out, wake_tx));

  (void)proto::send_message(
      out, proto::Message::event("vault", proto::Json{{"thumbnailKey", proto::hex_encode(keys.thumbnails)}}));
  publish_log_names(out, names);

  RequestReceiver requests;
  std::thread writer;
  RoleQuery role_query;
  if (listening) {
    MORVEL_TRY(SocketTransport transport, start_socket_transport(listening->fd, hello_line(), std::move(out_rx)));
    requests = std::move(transport.requests);
    writer = std::move(transport.writer);
    role_query = transport.has_client_with_role;
    // The transport's threads keep its state for as long as they run.
  } else {
    StdioTransport transport = start_stdio_transport(std::move(out_rx));
    requests = std::move(transport.requests);
    writer = std::move(transport.writer);
  }

  auto presence = std::make_shared<Presence>(out, role_query, options.window, options.window_args);
  std::optional<ShellKeeper> shell;
  if (options.socket) shell = start_shell(*options.socket);

  // The models archive that ships with the agent is expanded by the model
  // installer, which is not part of this build; the archive is only found.
  (void)bundled_models_archive();
  // Raised while that expansion runs; it never runs yet, so it stays down.
  auto installing_models = std::make_shared<std::atomic<bool>>(false);

  std::thread indexer = spawn([in = IndexerInputs{options.index, options.cache, options.models,
                                                   options.places ? std::optional<fs::path>(*options.places)
                                                                  : std::nullopt,
                                                   control, phase, upkeep.upkeep, std::move(wake_rx), wake_tx}]() mutable {
    indexer_thread(std::move(in));
  });
  auto text_tower = std::make_shared<TextTowerSlot>();
  std::thread idle_release = spawn([in = IdleReleaseInputs{options.index, options.models, control, phase,
                                                            text_tower, out}]() mutable {
    idle_release_thread(std::move(in));
  });

  auto voice = start_voice(out, options, std::move(voice_settings));
  CloudParts cloud = start_cloud(key_folder);

  // Start-up's own connection is not needed past here.
  conn = db::Connection();

  RequestLoopInputs loop;
  loop.index_path = options.index;
  loop.cache_path = options.cache;
  loop.models_path = options.models;
  loop.requests = std::move(requests);
  loop.out = out;
  loop.write_gate = upkeep.upkeep->write_gate;
  loop.presence = presence;
  loop.voice = voice;
  loop.account = cloud.account;
  loop.cloud_sync = cloud.sync;
  loop.control = control;
  loop.power = power;
  loop.upkeep = upkeep.upkeep;
  loop.indexer_wake = wake_tx;
  loop.search.text_tower_slot = text_tower;
  loop.downloads = std::make_shared<DownloadSet>();
  loop.models.runtime_library_present = [] {
    const fs::path* dir = runtime_dir();
    return dir != nullptr && runtime_library_in(*dir);
  };
  loop.indexing_status = status_reader(StatusSources{.models = options.models,
                                                    .control = control,
                                                    .phase = phase,
                                                    .downloads = loop.downloads,
                                                    .installing = installing_models,
                                                    .upkeep = upkeep.upkeep,
                                                    .runtime_library_present = loop.models.runtime_library_present});
  loop.search.faces_ready = [](const fs::path& models, db::Connection& read_only) {
    return pass_readiness(models, read_only).faces;
  };
  Result<void> ran = run_requests(std::move(loop));
  if (!ran) {
    // No helper is stopped and no thread waited for: the process ends with
    // the error.
    voice.reset();
    stop_cloud(cloud);
    // A joinable thread left to its destructor would end the process with an
    // abort instead of this error; the shell goes on until the socket closes.
    if (shell) shell->thread.detach();
    indexer.detach();
    idle_release.detach();
    upkeep.worker.detach();
    writer.detach();
    return ran;
  }

  stop_voice(*voice);
  voice.reset();
  presence.reset();
  if (shell) stop_shell(*shell);
  stop_cloud(cloud);
  control->set_stop();
  out = proto::OutputSender();
  wake_tx = IndexerWakeSender();
  indexer.join();
  idle_release.join();
  stop_upkeep(*upkeep.upkeep);
  upkeep.worker.join();
  writer.join();
  return {};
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

int remove_retired_models(const std::string& models) {
  int removed = 0;
  for (std::string_view name : kRetiredModels) {
    const fs::path path = fs::path(models) / name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    if (fs::remove(path, ec)) {
      ++removed;
    } else if (ec) {
      log_event(Level::Warn, "morvel_scan::models", "could not remove a retired model",
                {field_display("path", path.string()), field_display("error", ec.message())});
    }
  }
  if (removed > 0)
    log_event(Level::Info, "morvel_scan::models", "removed models this application may no longer use",
              {field("retired", removed)});
  return removed;
}

Result<void> agent_main(const std::vector<std::string>& args) {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  switch (choose_mode(args)) {
    case AgentMode::ForgetKey: return run_forget_key(args);
    case AgentMode::ReadLogs: return run_read_logs(args);
    case AgentMode::WindowHandoff:
      if (auto handed = try_window_handoff(args)) return *handed;
      break;
    case AgentMode::Serve: break;
  }
  MORVEL_TRY(ParsedOptions parsed, parse_options(args));
  if (parsed.help) {
    const std::string text = std::string(usage_text()) + "\n";
    (void)::write(2, text.data(), text.size());
    return {};
  }
  return serve(parsed.options);
}

}  // namespace morvel::agent
