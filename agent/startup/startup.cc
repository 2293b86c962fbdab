#include "agent/startup/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "agent/companion/presence.h"
#include "agent/log/logging.h"
#include "agent/serve/requests.h"
#include "agent/startup/index_folder.h"
#include "agent/startup/library.h"
#include "agent/startup/one_shot_modes.h"
#include "agent/startup/options.h"
#include "agent/startup/services.h"
#include "agent/startup/socket_setup.h"
#include "core/log.h"
#include "vault/vault_store.h"

namespace morvel::agent {
namespace {

void log_starting(const AgentOptions& o) {
  std::vector<LogField> fields = {field_display("index", o.index), field_display("cache", o.cache),
                                  field_display("models", o.models)};
  if (o.logs) fields.push_back(field_display("log", *o.logs));
  if (o.socket) fields.push_back(field_display("socket", *o.socket));
  log_event(LogLevel::Info, "morvel_agent", "agent starting", fields);
}

// Serving the library once it is claimed and its folder checked.
Result<void> serve_library(const AgentOptions& options, std::optional<LibraryClaim> claim,
                           std::shared_ptr<vault::VaultStore> store) {
  // 2. The key, the index and what the services start from.
  MORVEL_TRY(PreparedLibrary library, prepare_library(options));

  // 3. The services.
  MORVEL_TRY(RunningServices running, start_services(options, std::move(library), std::move(claim), store));

  // 4. The request loop, on this thread until the agent is to stop.
  Result<void> ran = run_requests(running.services, std::move(running.requests));

  // 5. One way to stop, whether the loop ended normally or failed.
  running.stop();
  return ran;
}

// The serving modes, from the parsed options on.
Result<void> serve(const AgentOptions& options) {
  auto store = vault::new_vault_store(parent_folder(options.index));
  init_logging(options.log_filter);
  // Preparing the window launcher: nothing to do ahead of need on this system.

  // 1. The claim on the library, in socket mode.
  std::optional<LibraryClaim> claim;
  if (options.socket) {
    MORVEL_TRY(claim, claim_library(*options.socket));
    if (!claim) return {};  // another agent serves it
  }
  // Before any key, secret or index file beside the index is read.
  MORVEL_TRY_VOID(check_index_folder(options));
  attach_log_file(options.logs, *store);
  log_starting(options);
  // Preparing the index, upkeep opening it again and the request loop's own
  // connections can each be refused by a disk filled meanwhile (by the other
  // threads' first writes): whichever it was, the error names the disk.
  Result<void> served = serve_library(options, std::move(claim), store);
  if (!served) return fail(name_full_index_disk(std::move(served.error()), options.index));
  return served;
}

}  // namespace

Result<void> agent_main(const std::vector<std::string>& args) {
  // Before anything is written: a standard error (or any stream) whose reader
  // has gone must fail that write, which is dropped, never end the agent.
  ::signal(SIGPIPE, SIG_IGN);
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
