// Records that the indexing service, voice control and the cloud code fill
// and the client protocol hands on or encodes. They are plain data: the
// services that own them add their behaviour elsewhere; here they only have
// to exist in the shape clients see, so that calls and results can name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/message.h"

namespace morvel::proto {

// ---- indexing service and upkeep ----

// A "thumbnail" request handed from the request loop to the thumbnailer.
struct ThumbnailJob {
  int64_t request_id = 0;
  int64_t photo_id = 0;
  uint32_t width = 0;
};

// One model group in the status ("content", "text", "faces", "voice", "wake",
// "speech").
struct ModelStatus {
  std::string id;
  bool present = false;
  uint64_t outstanding = 0;  // bytes still to fetch
  uint64_t bytes = 0;        // the group's size
  bool fetching = false;
};

// The answer of the "status" method, filled by the indexing service.
struct IndexingStatus {
  int64_t total = 0;
  int64_t indexed = 0;
  int64_t texted = 0;
  int64_t faced = 0;
  int64_t embedded = 0;
  int64_t failed = 0;
  float fraction = 0;
  bool complete = false;
  std::string phase;
  bool paused = false;
  std::string pace;  // "full", "gentle" or "yield"
  bool can_search_by_content = false;
  std::vector<ModelStatus> models;
  bool can_run_models = false;
  bool installing_models = false;
  bool faces_on = false;
  Json cleanup;  // the space-freeing state, copied in unchanged
};

// What the indexer's cycle and passes log in their "report" field.
struct WalkReport {
  uint64_t added = 0;
  uint64_t unchanged = 0;
  uint64_t modified = 0;
  uint64_t moved = 0;
  uint64_t removed = 0;
  uint64_t placeholders = 0;
  uint64_t unreadable = 0;
};
struct PassReport {
  uint64_t done = 0;
  uint64_t failed = 0;
};

// The half of the world whose seasons a query's season words mean.
enum class Hemisphere : uint8_t { North, South };

// ---- voice control ----

// What the voice code understood from a spoken request; kinds in code order.
struct SpokenCommand {
  enum class Kind : uint8_t { Search, FilterDate, Open, OpenSettings, StopListening, StopSpeaking };
  Kind kind = Kind::Search;
  std::string text;  // Search: the query; FilterDate: the date phrase; Open: the view
};

// An enrolled wake phrase.
struct Enrolled {
  std::vector<std::string> pieces;
  std::vector<std::string> spellings;
};

// ---- cloud account and sync ----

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

enum class SyncState : uint8_t {
  Off = 0,
  NotIncluded = 1,
  Waiting = 2,
  Syncing = 3,
  UpToDate = 4,
  Offline = 5,
  Failed = 6,
};

// A computer waiting for this one to approve it.
struct PendingDevice {
  std::string id;
  std::string name;
  std::string code;  // the pairing code worked out for it
  Platform platform = Platform::Linux;

  bool operator==(const PendingDevice&) const = default;
};

// A snapshot of sync.
struct SyncView {
  SyncState state = SyncState::Off;
  std::optional<std::string> code;  // this computer's pairing code while it waits
  std::vector<PendingDevice> pending;
  std::optional<int64_t> last_synced;
  uint64_t unreadable = 0;

  // A view is published again only when it differs from the last one.
  bool operator==(const SyncView&) const = default;
};

}  // namespace morvel::proto
