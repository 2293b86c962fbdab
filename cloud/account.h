// The cloud account as the rest of the agent sees it: a snapshot of the
// account status under the lock "cloud", the account jobs waiting under the
// lock "cloud jobs", and the flag that cancels a sign-in. Every operation
// answers at once with the status; a job's outcome arrives later as the
// "account" event from the thread that runs the jobs.
//
//   auto cloud = std::make_shared<cloud::Cloud>("https://cloud.example");
//   AccountStatus now = cloud::submit_account_job(*cloud, {cloud::AccountJob::Kind::SignOut});
//
// Until that thread is part of the agent, the account stays signed out and
// only the latest job waits in the queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/status.h"
#include "cloud/url.h"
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
  bool prompt = false;  // SignIn: ask the person to choose an account again
  std::string text;     // AcceptTerms: the version; ForgetDevice: the id; RenameDevice: the name

  bool operator==(const AccountJob&) const = default;
};

struct Cloud {
  explicit Cloud(std::string server) { status.server = std::move(server); }

  std::mutex lock;  // "cloud"
  AccountStatus status;

  std::mutex jobs_lock;  // "cloud jobs"
  std::deque<AccountJob> jobs;
  std::condition_variable jobs_ready;

  // Set by cancelSignIn and signOut, cleared by signIn and deleteAccount
  // before their job is queued; a running sign-in gives up when it sees it.
  std::atomic<bool> cancel{false};

  std::shared_ptr<vault::SecretStore> secrets;
};

// The account state for `base_url`. The secrets ("cloud-session",
// "cloud-device") are kept in `secrets`; until the account thread is part of
// the agent the account stays signed out and only the latest job waits.
std::shared_ptr<Cloud> start_cloud_account(std::shared_ptr<vault::SecretStore> secrets, std::string base_url);

AccountStatus account_status(Cloud& cloud);
// Queues the job, wakes the account thread and answers the status. While no
// thread takes jobs, a new job replaces the one waiting: jobs nobody runs
// must not pile up.
AccountStatus submit_account_job(Cloud& cloud, AccountJob job);
AccountStatus accept_terms(Cloud& cloud, std::string_view version);
// Queues a refresh only while signed in.
AccountStatus refresh_account(Cloud& cloud);
// The id is lower-cased, the name trimmed, before they are queued.
AccountStatus forget_device(Cloud& cloud, std::string_view id);
AccountStatus rename_device(Cloud& cloud, std::string_view name);

}  // namespace morvel::cloud
