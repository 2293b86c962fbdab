/*
 * Runs a cloud account on a single background thread that takes jobs from a queue.
 * start_cloud_account restores any kept session and device record from the secret store into a
 * shared CloudState, marking it signed in when a session was read. It then starts the detached
 * thread and queues a refresh for a restored session. Most public calls mark the status busy and
 * queue a job, returning the status as it stood when queued; cancel_sign_in only sets a flag. The
 * thread runs jobs in order, refreshes quietly while signed in after refresh_every passes with
 * nothing queued, and returns once the queue is closed, fulfilling thread_ended.
 */
#include "cloud/account.h"

#include <system_error>
#include <thread>

#include "cloud/device.h"
#include "cloud/keys.h"
#include "core/fault.h"
#include "core/thread_name.h"
#include "core/utf8.h"
#include "db/names.h"

namespace morvel::cloud {
namespace {

// A kept secret as text; nothing when it is missing or cannot be read, which
// start-up treats alike, silently.
std::optional<std::string> read_secret_text(vault::SecretStore& secrets, std::string_view name) {
  auto bytes = secrets.read(std::string(name));
  if (!bytes || !*bytes) return std::nullopt;
  std::string text((*bytes)->begin(), (*bytes)->end());
  // The bytes are zeroed once copied out; the returned text is left to the caller, which wipes it
  // after parsing.
  std::fill((*bytes)->begin(), (*bytes)->end(), uint8_t{0});
  return text;
}

std::optional<KeptSession> read_session(vault::SecretStore& secrets) {
  auto text = read_secret_text(secrets, kSessionSecret);
  if (!text) return std::nullopt;
  auto session = read_kept_session(*text);
  // Wiped before the parse result is checked, so the text is cleared whether or not it parsed.
  wipe(*text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::optional<DeviceRecord> read_device(vault::SecretStore& secrets) {
  auto text = read_secret_text(secrets, kDeviceSecret);
  if (!text) return std::nullopt;
  auto record = read_device_record(*text);
  wipe(*text);
  return record;
}

bool is_signed_in_state(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return state.status.state == AccountState::SignedIn;
}

}  // namespace

std::shared_ptr<AccountHandle> start_cloud_account(std::shared_ptr<vault::SecretStore> secrets, std::string server,
                                                   AccountSink sink, CloudTuning tuning) {
  // Both secrets are read before the state exists. A device record is stored even without a
  // session, but it is shown as this_device only when a session was read too.
  std::optional<KeptSession> session = read_session(*secrets);
  std::optional<DeviceRecord> device = read_device(*secrets);
  auto state = std::make_shared<CloudState>(std::move(server), std::move(secrets), std::move(sink), std::move(tuning));
  // Records whether a session was read, which decides the refresh queued at the end.
  const bool kept = session.has_value();
  if (session) {
    state->status.state = AccountState::SignedIn;
    state->status.email = session->email;
    if (device) state->status.this_device = device->id;
  }
  state->session = std::move(session);
  state->device = std::move(device);

  auto [sender, receiver] = make_channel<AccountJob>();
  auto handle = std::make_shared<AccountHandle>();
  handle->state = state;
  handle->jobs = std::move(sender);
  std::promise<void> ended;
  // Shared so that more than one waiter can watch for the end; it is fulfilled only after
  // cloud_thread returns.
  handle->thread_ended = ended.get_future().share();
  // Sync asks through the handle, as "refreshAccount" does; a weak hold, so
  // that the state never keeps the job queue open.
  set_account_check(*state, [weak = std::weak_ptr<AccountHandle>(handle)] {
    if (auto live = weak.lock()) refresh_account(*live);
  });
  try {
    // The thread holds the receiver and its own reference to the state, so the state stays alive
    // until the thread returns, even if the handle is gone.
    std::thread([jobs = std::move(receiver), state, ended = std::move(ended)]() mutable {
      set_thread_name("cloud");
      cloud_thread(std::move(jobs), std::move(state));
      ended.set_value();
    }).detach();
  } catch (const std::system_error&) {
    fault("the cloud thread starts");
  }
  // A restored session is checked at once; like any queued job, this marks the status busy.
  if (kept) submit_account_job(*handle, AccountJob::of(AccountJob::Kind::Refresh));
  return handle;
}

AccountStatus account_status(AccountHandle& handle) { return account_status(*handle.state); }

AccountStatus submit_account_job(AccountHandle& handle, AccountJob job) {
  AccountStatus answer;
  {
    // The answer is the status the job was queued in: a quick job may end
    // before the answer goes out, and the client learns of that from the
    // event that follows.
    std::lock_guard cloud(handle.state->lock);
    // Set before the snapshot so the returned status already shows the job as pending.
    handle.state->status.busy = true;
    answer = handle.state->status;
  }
  {
    std::lock_guard jobs(handle.jobs_lock);
    // A thread that has ended takes no more jobs; the job is dropped.
    (void)handle.jobs.send(std::move(job));
  }
  return answer;
}

AccountStatus refresh_account(AccountHandle& handle) {
  // When not signed in, nothing is queued and busy is left untouched.
  if (!is_signed_in_state(*handle.state)) return account_status(handle);
  return submit_account_job(handle, AccountJob::of(AccountJob::Kind::Refresh));
}

AccountStatus start_sign_in(AccountHandle& handle) {
  handle.state->sign_in_cancelled = false;
  return submit_account_job(handle, AccountJob::of(AccountJob::Kind::SignIn));
}

AccountStatus cancel_sign_in(AccountHandle& handle) {
  // No job is queued; the flag is the only effect.
  handle.state->sign_in_cancelled = true;
  return account_status(handle);
}

AccountStatus accept_terms(AccountHandle& handle, std::string_view version) {
  return submit_account_job(handle, AccountJob::of(AccountJob::Kind::AcceptTerms, std::string(version)));
}

AccountStatus sign_out(AccountHandle& handle) {
  // Signing out also cancels any sign-in, whereas delete_account clears the flag.
  handle.state->sign_in_cancelled = true;
  return submit_account_job(handle, AccountJob::of(AccountJob::Kind::SignOut));
}

AccountStatus forget_device(AccountHandle& handle, std::string_view id) {
  // Ids are lowercased before queueing, so "AB12" and "ab12" name the same device.
  return submit_account_job(handle, AccountJob::of(AccountJob::Kind::ForgetDevice, ascii_lower(id)));
}

AccountStatus rename_device(AccountHandle& handle, std::string_view name) {
  // White space is trimmed before queueing, so "  Den " is stored as "Den".
  return submit_account_job(handle, AccountJob::of(AccountJob::Kind::RenameDevice, std::string(db::trim_white(name))));
}

AccountStatus delete_account(AccountHandle& handle) {
  handle.state->sign_in_cancelled = false;
  return submit_account_job(handle, AccountJob::of(AccountJob::Kind::DeleteAccount));
}

void cloud_thread(Receiver<AccountJob> jobs, std::shared_ptr<CloudState> state) {
  for (;;) {
    // Waits at most refresh_every; when nothing arrives and the queue is still open, the signed-in
    // check below decides whether to refresh.
    auto next = jobs.recv_for(state->tuning.refresh_every);
    if (next.item) {
      run_account_job(*state, *next.item);
    } else if (next.closed) {
      return;
    } else if (is_signed_in_state(*state)) {
      // Not through the queue: a quiet refresh shows no busy account.
      run_account_job(*state, AccountJob::of(AccountJob::Kind::Refresh));
    }
  }
}

}  // namespace morvel::cloud
