#include "cloud/sync_worker.h"

#include <system_error>
#include <thread>

#include "cloud/data_key.h"
#include "cloud/log_targets.h"
#include "cloud/pairing.h"
#include "cloud/sync_pass.h"
#include "cloud/sync_request.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace morvel::cloud {
namespace {

using ViewState = SyncViewState;
using Clock = std::chrono::steady_clock;

// A command that waits for the next turn: the first of another kind that
// ended a gathering.
using HeldOver = std::optional<SyncRequest>;

bool is_gathered(const SyncRequest& request) {
  return request.kind == SyncCommand::LocalChange || request.kind == SyncCommand::ServerEvent ||
         request.kind == SyncCommand::SyncNow;
}

// Takes commands for the gathering time: changes, events and SyncNow go
// into the one round that follows; the first command of another kind ends
// the gathering and waits for the next turn.
void gather(SyncContext& ctx, HeldOver& held_over) {
  const Clock::time_point until = Clock::now() + ctx.tuning.gathering;
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    auto next = ctx.commands.recv_for(until - now);
    if (!next.item) return;
    if (!is_gathered(*next.item)) {
      held_over = std::move(next.item);
      return;
    }
  }
}

SyncResult<bool> start_over(SyncContext& ctx) {
  CloudState& cloud = *ctx.cloud;
  auto account = account_id(cloud);
  if (!is_signed_in(cloud) || !account) return stopped(SyncStop::signed_out());
  if (auto delivered = take_vault_key(cloud)) ctx.vault_key = std::move(*delivered);
  auto state = fetch_sync_state(ctx);
  if (!state) return stopped(std::move(state.error()));
  ctx.data_key.reset();
  if (auto started = start_under_new_key(ctx, *account, state->dek_id); !started) {
    return stopped(std::move(started.error()));
  }
  return sync_round(ctx);
}

SyncResult<bool> run_command(SyncContext& ctx, const SyncRequest& command, HeldOver& held_over) {
  switch (command.kind) {
    case SyncCommand::LocalChange:
      gather(ctx, held_over);
      return sync_round(ctx);
    case SyncCommand::ServerEvent:
      if (command.event == SyncEventKind::Changed) gather(ctx, held_over);
      if (command.event == SyncEventKind::Key) ctx.data_key.reset();
      return sync_round(ctx);
    case SyncCommand::SyncNow:
      return sync_round(ctx);
    case SyncCommand::Approve:
      if (auto approved = approve_pending_device(ctx, command.device); !approved) {
        return stopped(std::move(approved.error()));
      }
      return sync_round(ctx);
    case SyncCommand::Reject:
      if (auto rejected = reject_pairing(ctx, command.device); !rejected) return stopped(std::move(rejected.error()));
      return sync_round(ctx);
    case SyncCommand::StartOver:
      return start_over(ctx);
    case SyncCommand::Stop:
      break;
  }
  return true;
}

// What a turn's outcome does to the view, the held keys and the stream.
void show_outcome(SyncContext& ctx, const SyncResult<bool>& outcome) {
  if (outcome) {
    if (!*outcome) return;  // the gate held the pass back; the round put the view back
    const int64_t now = wall_clock_ms(ctx.tuning);
    change_view(ctx, [now](SyncView& view) {
      view.state = ViewState::UpToDate;
      view.code.reset();
      view.last_synced = now;
    });
    return;
  }
  const SyncStop& stop = outcome.error();
  switch (stop.kind) {
    case SyncStop::Kind::SignedOut:
      ctx.data_key.reset();
      ctx.vault_key.reset();
      ctx.last_key.reset();
      ctx.pairing_wait.reset();
      ctx.started.reset();
      ctx.events->running = false;
      change_view(ctx, [](SyncView& view) {
        view.state = ViewState::Off;
        view.code.reset();
        view.pending.clear();
        view.last_synced.reset();
      });
      return;
    case SyncStop::Kind::WaitingForPairing:
      return;  // the data key's step already shows waiting and the code
    case SyncStop::Kind::Offline:
      log_event(LogLevel::Info, log_target::kSync, "sync could not reach the server; it tries again later",
                {field_text("why", stop.text)});
      change_view(ctx, [](SyncView& view) { view.state = ViewState::Offline; });
      return;
    case SyncStop::Kind::Failed:
      log_event(LogLevel::Warn, log_target::kSync, "a sync pass failed", {field_text("why", stop.text)});
      change_view(ctx, [](SyncView& view) { view.state = ViewState::Failed; });
      return;
  }
}

}  // namespace

SyncResult<bool> sync_round(SyncContext& ctx) {
  CloudState& cloud = *ctx.cloud;
  if (!is_signed_in(cloud)) return stopped(SyncStop::signed_out());
  ViewState before = ViewState::Off;
  change_view(ctx, [&before](SyncView& view) {
    before = view.state;
    if (view.state != ViewState::Waiting) view.state = ViewState::Syncing;
  });
  // A round that cannot pull still stamps what changed here, so that its
  // time is that of the change and not of the round the service answers.
  auto before_pull = [&ctx](SyncStop stop) { return stopped(stop_before_pull(ctx, std::move(stop))); };
  if (auto acquired = acquire_data_key(ctx); !acquired) return before_pull(std::move(acquired.error()));
  ensure_event_stream(ctx);

  auto pending = sync_authorised<std::vector<PendingDevice>>(cloud, fetch_pending_devices);
  if (!pending) return before_pull(std::move(pending.error()));
  change_view(ctx, [entries = pending_entries(*pending)](SyncView& view) { view.pending = entries; });

  if (ctx.callbacks.gate && !ctx.callbacks.gate()) {
    // Held back (compacting runs) is not synced: the view says what it said.
    change_view(ctx, [before](SyncView& view) { view.state = before; });
    return false;
  }
  auto settings = sync_pass(ctx);
  if (!settings) return stopped(std::move(settings.error()));
  if (!settings->empty() && ctx.callbacks.settings) ctx.callbacks.settings(*settings);
  return true;
}

void run_sync_worker(SyncContext& ctx) {
  // Signing in or out runs a round at once: sync starts as soon as the
  // account is known (a SyncNow that came before found it signed out, and
  // this round stands for it) and stops as soon as the account is gone.
  watch_sign_in(*ctx.cloud, [own = ctx.own] { (void)own.send({SyncCommand::SyncNow, {}}); });
  HeldOver held_over = SyncRequest{SyncCommand::SyncNow, {}};  // a round at once
  bool held_back = false;
  for (;;) {
    SyncRequest command{SyncCommand::SyncNow, {}};
    if (held_over) {
      command = std::move(*held_over);
      held_over.reset();
    } else {
      const auto wait = held_back        ? ctx.tuning.after_held_back
                        : ctx.data_key ? ctx.tuning.idle_with_key
                                       : ctx.tuning.idle_without_key;
      if (ctx.tuning.on_wait) ctx.tuning.on_wait(wait);
      if (auto next = ctx.commands.recv_for(wait); next.item) command = std::move(*next.item);
    }
    if (command.kind == SyncCommand::Stop) {
      watch_sign_in(*ctx.cloud, {});
      ctx.events->running = false;
      return;
    }
    SyncResult<bool> outcome = run_command(ctx, command, held_over);
    held_back = outcome && !*outcome;
    show_outcome(ctx, outcome);
  }
}

std::shared_ptr<Sync> start_sync(std::shared_ptr<CloudState> cloud, std::filesystem::path index_path,
                                 SyncCallbacks callbacks, SyncTuning tuning) {
  auto [sync, commands] = make_sync();
  auto ctx = std::make_unique<SyncContext>(std::move(cloud), sync, std::move(commands), std::move(index_path),
                                           std::move(callbacks), std::move(tuning));
  try {
    std::thread([ctx = std::move(ctx)] {
      set_thread_name("sync");
      run_sync_worker(*ctx);
    }).detach();
  } catch (const std::system_error&) {
    fault("the sync thread starts");
  }
  return sync;
}

}  // namespace morvel::cloud
