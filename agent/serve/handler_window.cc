// Window, shortcut, account and sync methods, and setSyncedSetting: each
// forwards the client's wish to the part of the agent that owns it and
// answers at once.
#include <algorithm>

#include "agent/serve/handler.h"
#include "agent/companion/presence.h"
#include "agent/companion/shortcut_state.h"
#include "cloud/account.h"
#include "cloud/sync.h"
#include "agent/companion/shortcuts.h"
#include "core/log.h"
#include "db/settings.h"
#include "proto/results.h"

namespace morvel::agent {

namespace {

using proto::Json;

// Tells every client the shortcuts changed. The change is already made and
// stored when this runs, so a client that has gone is no failure of the
// request: the method answers what it changed.
void publish_shortcuts(HandlerContext& ctx, const Json& record) {
  auto sent = proto::send_message(ctx.services.out, proto::Message::event("shortcuts", record));
  // A failed send is only logged, so the caller still answers the stored record.
  if (!sent) log_event(LogLevel::Warn, "morvel_agent", "the shortcuts event was not sent", {{"error", sent.error().text()}});
}

// Hands out the raw pointer that services still owns; the same pattern follows for sync and
// shortcuts. The failure text is what the client sees.
Result<cloud::AccountHandle*> account_of(HandlerContext& ctx) {
  if (!ctx.services.account) return fail("the cloud account is not running");
  return ctx.services.account.get();
}

Result<cloud::Sync*> sync_of(HandlerContext& ctx) {
  if (!ctx.services.cloud_sync) return fail("sync is not running");
  return ctx.services.cloud_sync.get();
}

Result<ShortcutState*> shortcuts_of(HandlerContext& ctx) {
  if (!ctx.services.shortcuts) return fail("the shortcuts are not loaded");
  return ctx.services.shortcuts.get();
}

// Registers an account method: `op` does its part and answers the status.
template <typename C, typename Op>
void on_account(MethodTable& table, Op op) {
  // MORVEL_TRY returns early on failure, so op never runs without an account; the reply is the
  // status that op returns.
  table.on<C>([op](HandlerContext& ctx, const C& call, db::Connection&) -> Result<Json> {
    MORVEL_TRY(cloud::AccountHandle * account, account_of(ctx));
    return proto::account_status_json(op(*account, call));
  });
}

// Like on_account, but the reply is the sync status that op returns, and it fails before op when
// sync is not running.
template <typename C, typename Op>
void on_sync(MethodTable& table, Op op) {
  table.on<C>([op](HandlerContext& ctx, const C& call, db::Connection&) -> Result<Json> {
    MORVEL_TRY(cloud::Sync * sync, sync_of(ctx));
    return proto::sync_status_json(op(*sync, call));
  });
}

}  // namespace

void add_window_methods(MethodTable& table) {
  using namespace proto::call;

  // Without presence these three methods do nothing and still answer null, not an error.
  table.on<OpenWindow>([](HandlerContext& ctx, const OpenWindow& c, db::Connection&) -> Result<Json> {
    if (ctx.services.presence) surface_window(*ctx.services.presence, c.params);
    return nullptr;
  });
  table.on<PrepareWindow>([](HandlerContext& ctx, const PrepareWindow&, db::Connection&) -> Result<Json> {
    if (ctx.services.presence) prepare_window(*ctx.services.presence);
    return nullptr;
  });
  table.on<BoxClosed>([](HandlerContext& ctx, const BoxClosed&, db::Connection&) -> Result<Json> {
    if (ctx.services.presence) stand_down_window(*ctx.services.presence);
    return nullptr;
  });

  table.on<Shortcuts>([](HandlerContext& ctx, const Shortcuts&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(ShortcutState * state, shortcuts_of(ctx));
    return shortcuts_json(*state);
  });
  // set_shortcuts validates and stores first; a refusal returns here, so nothing is published.
  table.on<SetShortcuts>([](HandlerContext& ctx, const SetShortcuts& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(ShortcutState * state, shortcuts_of(ctx));
    MORVEL_TRY(Json record, set_shortcuts(*state, rw, c.params));
    publish_shortcuts(ctx, record);
    return record;
  });
  table.on<ShortcutsRegistered>(
      [](HandlerContext& ctx, const ShortcutsRegistered& c, db::Connection&) -> Result<Json> {
        MORVEL_TRY(ShortcutState * state, shortcuts_of(ctx));
        // Nothing is stored here; only the record that shortcuts_registered returns is published.
        publish_shortcuts(ctx, shortcuts_registered(*state, c.params));
        return nullptr;
      });
  // Nothing is kept, so a window that has gone is the request's failure.
  table.on<PauseShortcuts>([](HandlerContext& ctx, const PauseShortcuts& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY_VOID(proto::send_message(ctx.services.out, proto::Message::event("shortcutsPaused", Json{{"paused", c.paused}})));
    return nullptr;
  });

  using cloud::AccountHandle;
  // Each lambda does only its account call; on_account looks up the handle and turns the status
  // into JSON.
  on_account<Account>(table, [](AccountHandle& a, const Account&) { return cloud::account_status(a); });
  on_account<RefreshAccount>(table, [](AccountHandle& a, const RefreshAccount&) { return cloud::refresh_account(a); });
  on_account<SignIn>(table, [](AccountHandle& a, const SignIn&) { return cloud::start_sign_in(a); });
  on_account<CancelSignIn>(table, [](AccountHandle& a, const CancelSignIn&) { return cloud::cancel_sign_in(a); });
  on_account<AcceptTerms>(table, [](AccountHandle& a, const AcceptTerms& c) {
    return cloud::accept_terms(a, c.params.version);
  });
  on_account<SignOut>(table, [](AccountHandle& a, const SignOut&) { return cloud::sign_out(a); });
  on_account<ForgetDevice>(table, [](AccountHandle& a, const ForgetDevice& c) {
    return cloud::forget_device(a, c.params.id);
  });
  on_account<RenameDevice>(table, [](AccountHandle& a, const RenameDevice& c) {
    return cloud::rename_device(a, c.params.name);
  });
  on_account<DeleteAccount>(table, [](AccountHandle& a, const DeleteAccount&) { return cloud::delete_account(a); });

  // Commands go to the sync worker through send_sync_command; the answer is the status returned,
  // not the worker's later result.
  on_sync<SyncStatus>(table, [](cloud::Sync& s, const SyncStatus&) { return cloud::sync_status(s); });
  on_sync<SyncNow>(table, [](cloud::Sync& s, const SyncNow&) {
    return cloud::send_sync_command(s, cloud::SyncCommand::SyncNow);
  });
  on_sync<ApproveDevice>(table, [](cloud::Sync& s, const ApproveDevice& c) {
    return cloud::approve_device(s, c.params.id);
  });
  on_sync<RejectDevice>(table, [](cloud::Sync& s, const RejectDevice& c) {
    return cloud::reject_device(s, c.params.id);
  });
  on_sync<StartSyncOver>(table, [](cloud::Sync& s, const StartSyncOver&) {
    return cloud::send_sync_command(s, cloud::SyncCommand::StartOver);
  });

  table.on<SetSyncedSetting>([](HandlerContext&, const SetSyncedSetting& c, db::Connection& rw) -> Result<Json> {
    // std::find compares exactly, so a key differing only in case is refused.
    const auto& keys = db::kWindowSettingKeys;
    if (std::find(keys.begin(), keys.end(), c.params.key) == keys.end())
      return fail(c.params.key + " is not a setting the window keeps here");
    // A failure to read is the request's failure even when no write would be needed.
    MORVEL_TRY(auto stored, db::get_setting(rw, c.params.key));
    // The value is written only when it differs, so repeating the stored value succeeds even when
    // writes would fail.
    if (stored != c.params.value) MORVEL_TRY_VOID(db::set_setting(rw, c.params.key, c.params.value));
    return nullptr;
  });
}

}  // namespace morvel::agent
