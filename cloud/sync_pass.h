// One sync pass: pulls the sealed records that changed on the service,
// finds and stamps what changed here by comparing the library with the
// shadow copies, merges the pulled records with those copies field by field
// and applies the result to the index, commits the new shadow and the pull
// cursor in one transaction, and pushes every record changed here, sealed,
// at most 200 a request.
//
//   SyncResult<std::vector<std::string>> keys = sync_pass(ctx);   // ctx holds the data key
//   if (keys && !keys->empty()) ctx.callbacks.settings(*keys);   // settings that arrived
//
// Runs on the "sync" thread with the worker's own index connection; "cloud"
// and "sync view" are taken only for short copies and changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/http.h"
#include "cloud/sync_context.h"
#include "cloud/sync_stop.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::cloud {

// One sealed record as the service lists it.
struct SyncRecordOut {
  std::string id;
  std::optional<std::string> device_id;  // who sent it; not used
  int64_t seq = 0;
  std::string dek_id;
  std::string ciphertext;  // standard Base64 of nonce, ciphertext and tag
};

// One page of GET /v1/sync/changes.
struct Changes {
  std::vector<SyncRecordOut> records;
  int64_t latest = 0;
  std::optional<int64_t> next;  // none on the last page
};

// The answer to a push; read, not used.
struct PushResult {
  std::vector<int64_t> seqs;
  int64_t latest = 0;
};

// Both read strictly: every member but the optional ones, no other member.
Result<Changes> read_changes(const nlohmann::json& value);
Result<PushResult> read_push_result(const nlohmann::json& value);

// The most records one push request carries.
inline constexpr size_t kPushBatch = 200;

// (record id, sealed record in standard Base64) pairs.
using SealedBatch = std::vector<std::pair<std::string, std::string>>;

// POST /v1/sync/push {"dekId", "records": [{"id", "ciphertext"}…]}.
HttpResult<PushResult> push_records(HttpClient& client, const Credentials& credentials, std::string_view dek_id,
                                    const SealedBatch& batch);

// The worker's index connection, opened on first use and kept.
Result<db::Connection*> open_sync_index(SyncContext& ctx);

// For a round that stops before it could pull (the service cannot be
// reached, or refuses): the library's changes are stamped into the shadow
// now, each with when it was made, and go out with the next pass that
// succeeds. Nothing while the sync gate is shut or this computer
// is signed out; a failure is logged, and the next round stamps them. Gives
// `stop` back.
SyncStop stop_before_pull(SyncContext& ctx, SyncStop stop);

// Adds to the view's count of records that could not be opened or read.
void note_unreadable(SyncContext& ctx, uint64_t count);

// The keys of the settings that arrived, or why the pass stopped. A pass
// that reached the pull's limits commits what it pulled and sends its own
// worker SyncNow to go on. A pass that stops after its commit (the push
// failed) hands the settings that arrived to the settings callback itself,
// since they are in the index already.
SyncResult<std::vector<std::string>> sync_pass(SyncContext& ctx);

}  // namespace morvel::cloud
