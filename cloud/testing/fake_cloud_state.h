// The fake cloud's inside, shared by its identity-provider and service
// handlers. Everything below `mutex` is guarded by it.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/keys.h"
#include "cloud/testing/fake_cloud.h"
#include "core/testing/temp_dir.h"

namespace morvel::cloud::testing {

using Json = nlohmann::json;

struct FakeRecord {
  std::string id;
  std::string device_id;
  std::string dek_id;
  std::string ciphertext;
  int64_t seq = 0;
};

struct FakeAccount {
  std::string id;
  std::string email;
  std::string vault_kid;
  SecretKey vault_key;
  bool registered = false;  // known to the service, not only to the issuer
  std::string terms_version;
  int64_t created_at = 0;
  std::optional<std::string> dek_id;
  std::optional<std::pair<std::string, std::string>> vault_copy;  // kid, wrapped
  std::map<std::string, std::string> sealed;                      // device id → sealed copy
  std::vector<FakeRecord> records;                                // by seq, the latest of each id
  int64_t latest = 0;
};

struct FakeDevice {
  std::string id;
  std::string account_id;
  std::string name;
  std::string platform;
  std::string app_version;
  std::string public_key;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  bool pairing = false;
  int64_t requested_at = 0;
};

struct FakeCode {
  std::string account_id;
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  std::optional<std::string> nonce;
  std::optional<std::string> vault_public_key;
  bool used = false;
};

struct FakeGrant {
  std::string account_id;
  int64_t expires = 0;  // access tokens
  bool live = true;     // refresh tokens
  int64_t auth_time = 0;
};

struct FakeStream {
  std::string account_id;
  std::deque<std::string> events;  // "data: …\n\n" blocks
  bool ended = false;
};

struct FakeCloud::State {
  FakeCloudOptions options;
  std::string base_url;
  std::string ca_file;
  std::optional<morvel::testing::TempDir> folder;  // the certificates
  LoopbackServer* server = nullptr;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was logged, or a stream has work
  std::vector<std::unique_ptr<FakeAccount>> accounts;
  std::map<std::string, FakeDevice> devices;
  std::map<std::string, FakeCode> codes;
  std::map<std::string, FakeGrant> access_tokens;
  std::map<std::string, FakeGrant> refresh_tokens;
  std::map<std::pair<std::string, std::string>, std::deque<CannedAnswer>> scripts;
  std::vector<LoggedRequest> log;
  std::list<std::shared_ptr<FakeStream>> streams;
  size_t streams_begun = 0;
  std::set<std::string> refused_streams;  // device ids
  std::set<std::string> unreachable;      // device ids
  std::optional<std::string> next_authorization_error;
  std::optional<int64_t> token_lifetime = 3600;
  bool rotate_refresh = true;
  bool deliver_vault = true;
  std::chrono::seconds clock_offset{0};
  size_t page_size = 100;

  // The fake's clock in seconds since 1970.
  int64_t now() const;
  FakeAccount* account_by_email(const std::string& email);
  FakeAccount* account_by_id(const std::string& id);
  // Queues an event for the account's streams; the caller holds `mutex`.
  void queue_event(const std::string& account_id, const std::string& kind,
                   const std::optional<std::string>& device_id);
};

// Helpers shared by the handlers.
std::string random_token(std::string_view prefix);
std::string percent_decode(std::string_view text, bool plus_is_space);
// name → value of a query or form; nothing when a name repeats.
std::optional<std::map<std::string, std::string>> parse_pairs(std::string_view text);
ServerAnswer json_answer(int status, const Json& body);
ServerAnswer error_answer(int status, const std::string& error, const std::string& message = {});

// The handlers; each is called with `mutex` not held.
ServerAnswer identity_answer(FakeCloud::State& state, const ServerRequest& request);
ServerAnswer service_answer(FakeCloud::State& state, const ServerRequest& request);

}  // namespace morvel::cloud::testing
