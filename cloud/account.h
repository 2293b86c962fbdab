// The cloud account as the rest of the agent sees it: the account handle
// whose operations the account methods call, and the thread "cloud" that
// runs the queued jobs one after another. Every operation answers at once
// with the status; a job's outcome arrives later as the "account" event,
// through the sink the agent handed over at start.
//
//   auto account = start_cloud_account(store, cloud_base_url(), publish_account);
//   AccountStatus now = start_sign_in(*account);      // busy; "signInUrl" follows in an event
//   ...
//   account.reset();                                  // the thread ends after the job in hand
//
// Thread-safety: the operations are called from the request loop; the jobs
// run on "cloud". `submit_account_job` takes "cloud" and "cloud jobs" one
// after the other, never together.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/failure.h"
#include "cloud/state.h"
#include "core/channel.h"
#include "vault/secret_store.h"

namespace morvel::cloud {

struct AccountJob {
  enum class Kind : uint8_t {
    SignIn = 0,
    AcceptTerms = 1,
    Refresh = 2,
    SignOut = 3,
    ForgetDevice = 4,
    RenameDevice = 5,
    DeleteAccount = 6,
  };
  Kind kind = Kind::Refresh;
  bool prompt = false;  // SignIn: ask the issuer to show its sign-in page again
  std::string text;     // AcceptTerms: the version; ForgetDevice: the id; RenameDevice: the name

  static AccountJob of(Kind kind, std::string text = {}) {
    AccountJob job;
    job.kind = kind;
    job.text = std::move(text);
    return job;
  }
  bool operator==(const AccountJob&) const = default;
};

struct AccountHandle {
  // Letting go of the handle closes the queue, so the thread ends after the
  // job in hand; a sign-in that waits for the browser is stopped, so that
  // the job in hand does not hold the agent's shutdown for minutes.
  ~AccountHandle() {
    if (state) state->sign_in_cancelled = true;
  }

  std::shared_ptr<CloudState> state;
  std::mutex jobs_lock;  // "cloud jobs"
  Sender<AccountJob> jobs;
  // Ready once the "cloud" thread has ended (after the handle is gone).
  std::shared_future<void> thread_ended;
};

// Reads the kept session and device record (anything unreadable counts as
// absent), builds the cloud state, starts the thread "cloud", and queues a
// Refresh when a session was kept. The state's account check
// (`ask_account_check`) then queues a Refresh as `refresh_account` does.
std::shared_ptr<AccountHandle> start_cloud_account(std::shared_ptr<vault::SecretStore> secrets, std::string server,
                                                   AccountSink sink, CloudTuning tuning = {});

// The operations the account methods call; each answers the status.
AccountStatus account_status(AccountHandle& handle);
// Queues a Refresh only while signed in.
AccountStatus refresh_account(AccountHandle& handle);
AccountStatus start_sign_in(AccountHandle& handle);
// Stops a sign-in that waits for the browser; queues nothing.
AccountStatus cancel_sign_in(AccountHandle& handle);
AccountStatus accept_terms(AccountHandle& handle, std::string_view version);
// Also stops a sign-in that waits.
AccountStatus sign_out(AccountHandle& handle);
// The id is lower-cased, the name trimmed, before they are queued.
AccountStatus forget_device(AccountHandle& handle, std::string_view id);
AccountStatus rename_device(AccountHandle& handle, std::string_view name);
AccountStatus delete_account(AccountHandle& handle);

// Sets busy (without publishing: the answer carries it) and queues the job;
// answers the status as the job was queued. A job for a thread that has
// ended is dropped.
AccountStatus submit_account_job(AccountHandle& handle, AccountJob job);

// The "cloud" thread's loop: runs each job as it comes and, after
// `refresh_every` without one while signed in, a Refresh of its own; ends
// when every sender of the queue is gone.
void cloud_thread(Receiver<AccountJob> jobs, std::shared_ptr<CloudState> state);

// Does one job's work and ends it: on success busy is cleared and the status
// published; a failure goes to `note_account_failure`.
void run_account_job(CloudState& state, const AccountJob& job);

}  // namespace morvel::cloud
