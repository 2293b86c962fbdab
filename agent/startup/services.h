// The third and fifth stages of serving: starting every service the agent
// runs beside the request loop, and stopping them. `start_services` returns
// one owner, `RunningServices`; its `stop()` is the agent's one way to stop
// them, after a normal end of the request loop and after a failure alike: it
// ends the services in a fixed order and joins every thread it owns.
//
//   MORVEL_TRY(RunningServices running, start_services(options, std::move(library), std::move(claim)));
//   Result<void> ran = run_requests(running.services, std::move(running.requests));
//   running.stop();
//
// A new service joins in three places: a member below holding its handle and
// threads; its start in `start_services`, at its place in the start-up order,
// with its handle put into `services` when the request handlers use it; and
// its stop in `stop()`, at its place in the shutdown order (voice first, the
// writer last).
//
// Threads started here and joined by stop(), in this order: the shell keeper
// ("shell", socket mode), the indexer ("indexer"), the idle release
// ("idle-release"), the models archive's expansion ("models", when files
// are missing; it ends on its own), the upkeep worker ("upkeep"), the
// transport's writer ("writer"). Left running by design, ending with the
// process: model fetches (each ends on its own, like the expansion), the socket
// transport's accept, idle and client threads, the stdio reader, the power
// watcher, the decoder pool's reaper, the old-thumbnail sealer, the
// thumbnailer (it ends once the request loop lets go of its jobs), the
// "cloud" thread (it ends after the job in hand once stop() lets go of the
// account handle; a waiting sign-in stops at once) and the sync stand-in's
// worker. stop() closes the outlet of the cloud code's events first, so the
// writer never waits for those threads.
#pragma once

#include <optional>
#include <thread>

#include "agent/companion/shell_keeper.h"
#include "agent/serve/cloud_events.h"
#include "agent/serve/request_channel.h"
#include "agent/serve/services.h"
#include "agent/startup/library.h"
#include "agent/startup/options.h"
#include "agent/startup/socket_setup.h"
#include "core/error.h"
#include "vault/secret_store.h"

namespace morvel::agent {

// The standard streams the stdio transport serves; tests hand in pipes.
struct StdioStreams {
  int in = 0;
  int out = 1;
};

class RunningServices {
 public:
  RunningServices() = default;
  // The moved-from owner owns nothing and stops nothing.
  RunningServices(RunningServices&& other) noexcept;
  RunningServices& operator=(RunningServices&&) = delete;
  RunningServices(const RunningServices&) = delete;
  ~RunningServices() { stop(); }

  // Ends every service in the shutdown order and joins every thread listed
  // above. Bounded: each service ends at its stop (the writer gives slow
  // clients a short, shared limit). A second call does nothing.
  void stop();

  // What the request loop and the handlers share.
  Services services;
  // The transport's request channel, for the request loop.
  RequestReceiver requests;

 private:
  friend Result<RunningServices> start_services(const AgentOptions& options, PreparedLibrary library,
                                                std::optional<LibraryClaim> claim,
                                                std::shared_ptr<vault::SecretStore> secrets, StdioStreams stdio);

  bool stopped_ = false;
  std::optional<LibraryClaim> claim_;      // socket mode: the lock, held until the process ends
  IndexerWakeSender wake_;                 // start-up's own sending end of the indexer's wake
  std::optional<ShellKeeper> shell_;       // socket mode, when a shell is to run
  std::shared_ptr<EventOutlet> cloud_events_;  // the cloud code's way to the writer
  std::thread indexer_;
  std::thread idle_release_;
  std::optional<std::thread> models_expansion_;
  std::thread upkeep_worker_;
  std::thread writer_;
};

// Starts, in this order: power watching, upkeep, the "vault" and "logNames"
// events, the transport (socket mode over the claim's listener, else stdio),
// the window's presence and, in socket mode, the shell keeper, the indexer,
// the idle release, voice control, the cloud account (keeping its secrets in
// `secrets`, the agent's one secret store) and sync. Fails only when upkeep
// or the socket transport cannot start; what was started by then is stopped
// again.
Result<RunningServices> start_services(const AgentOptions& options, PreparedLibrary library,
                                       std::optional<LibraryClaim> claim,
                                       std::shared_ptr<vault::SecretStore> secrets, StdioStreams stdio = {});

// The hello line: the event "agent" with "exe" (null when unknown), "pid",
// "startedAt" (milliseconds since 1970) and "version", without a line end.
std::string hello_line();

inline constexpr std::string_view kAgentVersion = "0.0.1";

}  // namespace morvel::agent
