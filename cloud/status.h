// What the cloud code shows the rest of the agent, and the protocol encodes
// for clients: the account status with the computers of the account, the
// sync view with the computers waiting to be paired, and the commands the
// sync worker takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvel::cloud {

enum class Platform : uint8_t { Linux = 0, Macos = 1, Windows = 2 };

// A computer of the account, as the service sends it.
struct DeviceOut {
  std::string id;
  std::string name;
  std::string app_version;
  Platform platform = Platform::Linux;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  bool paired = false;
  bool current = false;
};

enum class AccountState : uint8_t { SignedOut = 0, SigningIn = 1, NeedsTerms = 2, SignedIn = 3 };
enum class AccountProblem : uint8_t {
  Unreachable = 0,
  UpdateRequired = 1,
  SignInTimedOut = 2,
  SignInRefused = 3,
  SignedOutElsewhere = 4,
  TermsChanged = 5,
  Failed = 6,
};

struct AccountStatus {
  AccountState state = AccountState::SignedOut;
  std::string server;
  std::optional<std::string> email;
  std::optional<std::string> this_device;
  std::vector<DeviceOut> devices;
  std::optional<std::string> terms_version;
  bool cloud_data_deleted = false;
  std::optional<std::string> sign_in_url;
  bool busy = false;
  std::optional<AccountProblem> problem;
};

// Commands to the sync worker.
enum class SyncCommand : uint8_t {
  LocalChange = 0,
  ServerEvent = 1,
  SyncNow = 2,
  Approve = 3,
  Reject = 4,
  StartOver = 5,
  Stop = 6,
};

enum class SyncViewState : uint8_t {
  Off = 0,
  NotIncluded = 1,
  Waiting = 2,
  Syncing = 3,
  UpToDate = 4,
  Offline = 5,
  Failed = 6,
};

// A computer waiting for this one to approve it.
struct PendingEntry {
  std::string id;
  std::string name;
  std::string code;  // the pairing code worked out for it
  Platform platform = Platform::Linux;

  bool operator==(const PendingEntry&) const = default;
};

// A snapshot of sync.
struct SyncView {
  SyncViewState state = SyncViewState::Off;
  std::optional<std::string> code;  // this computer's pairing code while it waits
  std::vector<PendingEntry> pending;
  std::optional<int64_t> last_synced;
  uint64_t unreadable = 0;

  // A view is published again only when it differs from the last one.
  bool operator==(const SyncView&) const = default;
};

}  // namespace morvel::cloud
