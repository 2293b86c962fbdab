/*
 * Reads the service's list of computers waiting to be paired, turns it into view entries that each
 * carry a pairing code, and acts on the person's choice by rejecting or by sealing the held data
 * key to the chosen public key. An approval refetches the list, recomputes the code from the
 * listed key and compares it with the code the view showed, so the seal goes only to the key that
 * was displayed. The waiting side posts its request, shows its own code, records its wait and
 * starts the event-stream thread that ensure_event_stream manages across sign-ins.
 */
#include "cloud/pairing.h"

#include <openssl/sha.h>

#include <system_error>
#include <thread>
#include <unordered_map>

#include "cloud/account_records.h"
#include "cloud/crypto.h"
#include "cloud/data_key.h"
#include "cloud/json_read.h"
#include "cloud/labels.h"
#include "cloud/log_targets.h"
#include "cloud/pairing_wait.h"
#include "cloud/paths.h"
#include "cloud/sync_request.h"
#include "cloud/url.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "core/utf8.h"

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;

// 32 characters, so each one encodes exactly five bits; 16 of them use the first 80 bits of the
// digest.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kCodeCharacters = 16;  // 80 bits
constexpr size_t kCodeGroup = 4;

Result<PendingDevice> read_pending_device(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct PendingDevice"));
  // Any member beyond these five makes the entry, and with it the whole list, unreadable.
  MORVEL_TRY_VOID(r.only({"id", "name", "platform", "publicKey", "requestedAt"}));
  PendingDevice out;
  MORVEL_TRY(out.id, r.text("id"));
  MORVEL_TRY(out.name, r.text("name"));
  MORVEL_TRY(Json platform, r.any("platform"));
  MORVEL_TRY(out.platform, read_platform(platform));
  MORVEL_TRY(out.public_key, r.text("publicKey"));
  MORVEL_TRY(out.requested_at, r.i64("requestedAt"));
  return out;
}

// The code the view shows for a waiting computer, as clients were told.
std::optional<std::string> shown_code(SyncContext& ctx, std::string_view id) {
  // Reads the view as it is now, so an id with no shown entry, such as one dropped by
  // pending_entries, gives nothing.
  const SyncView view = sync_status(*ctx.handle);
  for (const PendingEntry& entry : view.pending) {
    if (entry.id == id) return entry.code;
  }
  return std::nullopt;
}

std::optional<SignedInAs> signed_in_as(CloudState& cloud) {
  std::lock_guard lock(cloud.lock);
  if (!cloud.account_id || !cloud.device) return std::nullopt;
  return SignedInAs{*cloud.account_id, cloud.device->id};
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::string pairing_code(std::string_view public_key_hex) {
  const std::string text = std::string(labels::kPairing) + "|" + ascii_lower(public_key_hex);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  std::string code;
  for (size_t i = 0; i < kCodeCharacters; ++i) {
    if (i > 0 && i % kCodeGroup == 0) code += ' ';
    // Five bits a character, most significant first.
    const size_t bit = i * 5;
    // Two adjacent bytes always hold the five bits. For i = 3, bit 15 reads bytes 1 and 2 with a
    // shift of 4, taking the last bit of byte 1 and the top four bits of byte 2. The last
    // character reads byte 10, inside the 32-byte digest.
    const unsigned pair = static_cast<unsigned>(digest[bit / 8]) << 8 | digest[bit / 8 + 1];
    code += kCodeAlphabet[(pair >> (11 - bit % 8)) & 31];
  }
  return code;
}

Result<std::vector<PendingDevice>> read_pending_devices(const Json& value) {
  // A single bad entry fails the whole read rather than being skipped.
  MORVEL_TRY_VOID(check_sequence(value));
  std::vector<PendingDevice> out;
  for (const Json& entry : value) {
    MORVEL_TRY(PendingDevice device, read_pending_device(entry));
    out.push_back(std::move(device));
  }
  return out;
}

HttpResult<std::vector<PendingDevice>> fetch_pending_devices(HttpClient& client, const Credentials& credentials) {
  const std::string url = client.url(paths::kPending);
  auto answer = request_value(client, Method::Get, url, {}, &credentials, false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto pending = read_pending_devices(*answer);
  if (!pending) return std::unexpected(unreadable_answer(url, pending.error()));
  return std::move(*pending);
}

std::vector<PendingEntry> pending_entries(const std::vector<PendingDevice>& pending) {
  // Ids counted as an approval names them: lower-cased.
  std::unordered_map<std::string, size_t> listed;
  for (const PendingDevice& device : pending) ++listed[ascii_lower(device.id)];
  std::vector<PendingEntry> out;
  for (const PendingDevice& device : pending) {
    // Every row of a duplicated id is dropped, not only the later ones.
    if (!path_segment(device.id) || listed[ascii_lower(device.id)] > 1) continue;
    out.push_back({device.id, device.name, pairing_code(device.public_key), device.platform});
  }
  return out;
}

SyncResult<void> reject_pairing(SyncContext& ctx, std::string_view id) {
  auto segment = path_segment(id);
  if (!segment) return stopped(sync_failure_status({std::move(segment.error())}));
  auto refused = sync_value(*ctx.cloud, Method::Delete, paths::device(*segment) + std::string(paths::kPairingSuffix));
  if (!refused) return stopped(std::move(refused.error()));
  return {};
}

SyncResult<void> wait_for_pairing(SyncContext& ctx, bool asked, const std::string& account,
                                  const DeviceRecord& device) {
  if (!asked) {
    auto sent = sync_value(*ctx.cloud, Method::Post, paths::kAskPairing, RequestBody::json("{}"));
    if (!sent) return stopped(std::move(sent.error()));
  }
  ensure_event_stream(ctx);
  // The same derivation the approving computer applies to the listed public key, so both computers
  // show one code.
  const std::string code = pairing_code(to_hex(public_key_of(device.key)));
  change_view(ctx, [&](SyncView& view) {
    view.state = SyncViewState::Waiting;
    view.code = code;
  });
  // Called on every pass of the wait; the store is written only when the record changes.
  note_pairing_wait(ctx, account, device);
  // Success also ends in a stop: the worker stays halted until an approval arrives.
  return stopped(SyncStop::waiting_for_pairing());
}

SyncResult<void> approve_pending_device(SyncContext& ctx, std::string_view id) {
  // Checked before any request, so nothing is fetched without a key.
  if (!ctx.data_key) return stopped(SyncStop::failed("this computer has no data key to give"));
  // Fetched fresh rather than read from the view, so the key sealed to is the one the service
  // lists at this moment.
  auto pending = sync_authorised<std::vector<PendingDevice>>(*ctx.cloud, fetch_pending_devices);
  if (!pending) return stopped(std::move(pending.error()));
  const PendingDevice* chosen = nullptr;
  for (const PendingDevice& device : *pending) {
    // Matching is exact and keeps the last match; duplicated ids never reach the view, so they
    // fail the code check below.
    if (device.id == id) chosen = &device;
  }
  // An unlisted id is not an error: nothing is sent, and the next round refreshes the list.
  if (!chosen) return {};
  // An id that cannot be one path segment is never shown, nor approved.
  auto segment = path_segment(chosen->id);
  if (!segment) return {};
  // The person compared the code shown, not the key listed now: the service
  // may list another key under the same id once the code was shown.
  if (shown_code(ctx, chosen->id) != pairing_code(chosen->public_key)) {
    return stopped(SyncStop::failed(std::string(kNotTheCodeShown)));
  }

  const DataKey& held = *ctx.data_key;
  // A public key of low order or of the wrong length fails here, before anything is put.
  auto sealed = wrap_key_for_device(held.key, chosen->public_key, held.account, held.dek_id);
  if (!sealed) return stopped(SyncStop::failed(crypto_error_text(sealed.error())));
  const std::string path = paths::device(*segment) + std::string(paths::kSealedDekSuffix);
  const std::string text = base64_encode(*sealed);
  auto put = sync_authorised<Json>(*ctx.cloud, [&](HttpClient& client, const Credentials& credentials) {
    return put_sealed_dek(client, client.url(path), credentials, held.dek_id, text);
  });
  if (!put) return stopped(std::move(put.error()));
  log_event(LogLevel::Info, log_target::kSync, "a computer was approved for sync");
  return {};
}

void ensure_event_stream(SyncContext& ctx) {
  EventStreamSwitch& stream = *ctx.events;
  std::optional<SignedInAs> now = signed_in_as(*ctx.cloud);
  // A stream left from an earlier sign-in may sit in a long wait, grown
  // while signed out: it gives way to one of this sign-in, which begins
  // with the shortest.
  if (stream.running && ctx.stream_for != now) {
    stream.running = false;
    ++stream.generation;
  }
  // exchange claims the switch in one step; if a stream for this sign-in already runs, the call
  // returns here.
  if (stream.running.exchange(true)) return;
  ctx.stream_for = std::move(now);
  // The generation is bumped again, so the new thread's number differs from any earlier one: from
  // 3, a sign-in change gives 4 and then 5.
  EventStreamInputs inputs{ctx.own, ctx.events, ++stream.generation, ctx.cloud, ctx.tuning.events};
  std::function<void()> body = [inputs = std::move(inputs)]() mutable {
    set_thread_name("sync-events");
    follow_sync_events(std::move(inputs));
  };
  const auto& start = ctx.tuning.events.start_thread;
  // A start_thread hook from tuning replaces the detached thread; if starting fails, the switch is
  // cleared so the next call retries.
  if (!(start ? start(std::move(body)) : start_detached(std::move(body)))) stream.running = false;
}

}  // namespace morvel::cloud
