#include "cloud/data_key.h"

#include "cloud/codes.h"
#include "cloud/crypto.h"
#include "cloud/json_read.h"
#include "cloud/log_targets.h"
#include "cloud/own_start.h"
#include "cloud/pairing.h"
#include "cloud/pairing_wait.h"
#include "cloud/paths.h"
#include "cloud/session.h"
#include "cloud/sync_request.h"
#include "cloud/url.h"
#include "core/base64.h"
#include "core/fault.h"
#include "core/log.h"
#include "proto/message.h"
#include "vault/aes_gcm.h"

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr size_t kSealedKeyLeast = 60;
constexpr size_t kVaultWrapLeast = 28;

Result<std::optional<VaultWrap>> read_vault_wrap(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  MORVEL_TRY(ObjectReader r, ObjectReader::open(*value, "struct VaultWrap"));
  MORVEL_TRY_VOID(r.only({"kid", "wrapped"}));
  VaultWrap out;
  MORVEL_TRY(out.kid, r.text("kid"));
  MORVEL_TRY(out.wrapped, r.text("wrapped"));
  return out;
}

std::optional<SecretKey> key_of(std::optional<Bytes> plain) {
  if (!plain) return std::nullopt;
  std::optional<SecretKey> key;
  if (plain->size() == 32) key.emplace(std::span<const uint8_t, 32>(plain->data(), 32));
  wipe(*plain);
  return key;
}

// Whether this computer has had a key of `account` under another id than
// `dek_id`: held in this run (the key held now is the last one held), or
// kept.
bool had_another_key(const SyncContext& ctx, const std::optional<KeptDek>& kept, const std::string& account,
                     const std::string& dek_id) {
  auto another = [&](const std::string& its_account, const std::string& its_id) {
    return its_account == account && its_id != dek_id;
  };
  return (ctx.last_key && another(ctx.last_key->account, ctx.last_key->dek_id)) ||
         (kept && another(kept->account, kept->dek_id));
}

// The key is from now on the one held and kept. A wait to be paired ends
// first, so that no record of it outlives the key it waited for.
void hold_new_key(SyncContext& ctx, const std::string& account, const std::string& dek_id, const SecretKey& key) {
  end_pairing_wait(ctx);
  keep_data_key(ctx, account, dek_id, key);
  ctx.data_key = DataKey{account, dek_id, key};
  ctx.last_key = DataKeyName{account, dek_id};
}

// Step 8: the copy the service holds sealed to this computer.
std::optional<SecretKey> sealed_copy(const SyncState& sync, const DeviceRecord& device, const std::string& account,
                                     const std::string& dek_id) {
  if (!sync.sealed) return std::nullopt;
  auto bytes = base64_decode(*sync.sealed);
  if (!bytes || bytes->size() < kSealedKeyLeast) return std::nullopt;
  return open_sealed_key(*bytes, device.key, account, dek_id);
}

// Step 9: the copy wrapped by the account's vault key, when the held vault
// key is the one that wrapped it.
std::optional<SecretKey> vault_copy(const SyncState& sync, const std::optional<VaultKey>& vault,
                                    const std::string& account, const std::string& dek_id) {
  if (!sync.vault || !vault || sync.vault->kid != vault->kid) return std::nullopt;
  auto bytes = base64_decode(sync.vault->wrapped);
  if (!bytes || bytes->size() < kVaultWrapLeast) return std::nullopt;
  const std::string aad = vault_wrap_aad(account, dek_id, vault->kid);
  const std::span<const uint8_t> all(*bytes);
  return key_of(
      open_bytes(vault->key, all.first(vault::kGcmNonceSize), bytes_of(aad), all.subspan(vault::kGcmNonceSize)));
}

SyncResult<void> acquire(SyncContext& ctx, bool may_start_again);

// `may_acquire_again`: a conflict sends the worker to acquire the other
// computer's key once; a service that keeps refusing both ways fails rather
// than sending the two back and forth for ever.
SyncResult<void> start_key(SyncContext& ctx, const std::string& account, const std::optional<std::string>& previous,
                           bool may_acquire_again) {
  auto key = random_key("no randomness");
  if (!key) return stopped(SyncStop::failed(key.error().text()));
  auto dek_id = new_random_id();
  if (!dek_id) return stopped(SyncStop::failed(dek_id.error().text()));
  // Noted before it is sent: should the answer be lost, the next
  // acquisition tells from the service's state whether it took effect.
  note_start(ctx, DataKey{account, *dek_id, *key});
  OrderedJson body = {{"dekId", *dek_id}, {"previous", previous ? Json(*previous) : Json(nullptr)}};
  // True when started; false when the service is under another key than
  // the one replaced: another computer started first, or this start took
  // effect and only its answer was lost (the acquisition tells which).
  auto started = sync_authorised<bool>(*ctx.cloud, [&](HttpClient& client, const Credentials& credentials) {
    auto answer = request_value(client, Method::Post, client.url(paths::kSyncStart), RequestBody::json(body.dump()),
                                &credentials, false);
    if (answer) return HttpResult<bool>(true);
    if (may_acquire_again && is_data_key_changed(answer.error())) return HttpResult<bool>(false);
    return HttpResult<bool>(std::unexpected(std::move(answer.error())));
  });
  if (!started) return stopped(std::move(started.error()));
  if (!*started) {
    ctx.data_key.reset();
    return acquire(ctx, false);
  }
  log_event(LogLevel::Info, log_target::kSync, "sync started from this computer under a new data key");
  hold_new_key(ctx, account, *dek_id, *key);
  end_start(ctx);
  auto sync = fetch_sync_state(ctx);
  if (!sync) return stopped(std::move(sync.error()));
  return upload_data_key(ctx, *sync);
}

SyncResult<void> acquire(SyncContext& ctx, bool may_start_again) {
  CloudState& cloud = *ctx.cloud;
  auto account = account_id(cloud);
  if (!account) return stopped(SyncStop::signed_out());
  auto device = current_device(cloud);
  if (!device) return stopped(SyncStop::signed_out());
  if (auto delivered = take_vault_key(cloud)) ctx.vault_key = std::move(*delivered);

  auto sync = fetch_sync_state(ctx);
  if (!sync) return stopped(std::move(sync.error()));
  if (ctx.data_key && sync->dek_id && ctx.data_key->account == *account && ctx.data_key->dek_id == *sync->dek_id) {
    return upload_data_key(ctx, *sync);
  }
  std::optional<KeptDek> kept = read_dek_secret(cloud, kDekSecret);
  const bool key_replaced = sync->dek_id && had_another_key(ctx, kept, *account, *sync->dek_id);
  // The account's key is another one now (or none): the held one must seal
  // no record and be given to no computer, even when no copy of the new one
  // opens here and this computer has to wait to be paired.
  ctx.data_key.reset();
  if (!sync->dek_id) return start_key(ctx, *account, std::nullopt, may_start_again);
  const std::string& dek_id = *sync->dek_id;
  // A start of this computer's whose answer was lost took effect when the
  // service is under the id it sent; the key is the one it made.
  std::optional<DataKey> started = started_key(ctx);
  const bool own_start = started && started->account == *account && started->dek_id == dek_id;
  if (started && !own_start) end_start(ctx);

  std::optional<SecretKey> key;
  if (kept && kept->account == *account && kept->dek_id == dek_id) key = std::move(kept->key);
  if (!key && own_start) {
    log_event(LogLevel::Info, log_target::kSync, "sync started from this computer under a new data key");
    key = started->key;
  }
  // A sealed copy names no sender: anyone who knows this computer's public
  // key can make one. Once this computer has had another key of the
  // account, a new one sealed to it counts only while it waits to be paired
  // itself, its code shown for the person to compare; otherwise the new key
  // comes from the vault or through pairing.
  if (!key && (!key_replaced || waits_to_be_paired(ctx, *account, *device))) {
    key = sealed_copy(*sync, *device, *account, dek_id);
  }
  if (!key) key = vault_copy(*sync, ctx.vault_key, *account, dek_id);
  if (!key) return wait_for_pairing(ctx, sync->pairing, *account, *device);
  hold_new_key(ctx, *account, dek_id, *key);
  if (own_start) end_start(ctx);
  return upload_data_key(ctx, *sync);
}

}  // namespace

Result<SyncState> read_sync_state(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct SyncState"));
  MORVEL_TRY_VOID(r.only({"dekId", "latest", "sealed", "vault", "pairing"}));
  SyncState out;
  MORVEL_TRY(out.dek_id, r.optional_text("dekId"));
  MORVEL_TRY(out.latest, r.i64("latest"));
  MORVEL_TRY(out.sealed, r.optional_text("sealed"));
  auto vault = value.find("vault");
  MORVEL_TRY(out.vault, read_vault_wrap(vault == value.end() ? nullptr : &*vault));
  MORVEL_TRY(out.pairing, r.boolean("pairing"));
  return out;
}

std::string kept_dek_json(std::string_view account, std::string_view dek_id, const SecretKey& key) {
  std::string text = "{\"account\":";
  proto::write_json_string(text, account);
  text += ",\"dek_id\":";
  proto::write_json_string(text, dek_id);
  text += ",\"key\":\"" + base64_encode(key.bytes()) + "\"}";
  return text;
}

std::optional<KeptDek> read_kept_dek_record(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  auto member = [&doc](const char* name) -> const std::string* {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  std::optional<KeptDek> kept;
  if (doc.is_object()) {
    const std::string* kept_account = member("account");
    const std::string* kept_id = member("dek_id");
    const std::string* kept_key = member("key");
    if (kept_account && kept_id && kept_key) {
      kept = KeptDek{*kept_account, *kept_id, std::nullopt};
      if (auto bytes = base64_decode(*kept_key)) kept->key = key_of(std::move(*bytes));
    }
    if (auto it = doc.find("key"); it != doc.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  }
  return kept;
}

std::optional<SecretKey> read_kept_dek(std::string_view text, std::string_view account, std::string_view dek_id) {
  std::optional<KeptDek> kept = read_kept_dek_record(text);
  if (!kept || kept->account != account || kept->dek_id != dek_id) return std::nullopt;
  return std::move(kept->key);
}

Result<void> keep_dek_secret(CloudState& state, std::string_view name, std::string_view account,
                             std::string_view dek_id, const SecretKey& key) {
  std::string text = kept_dek_json(account, dek_id, key);
  auto kept = keep_for_sign_in(state, account, name, bytes_of(text));
  wipe(text);
  return kept;
}

std::optional<KeptDek> read_dek_secret(CloudState& state, std::string_view name) {
  auto read = state.secrets->read(std::string(name));
  if (!read || !*read) return std::nullopt;
  std::string text((*read)->begin(), (*read)->end());
  wipe(**read);
  std::optional<KeptDek> kept = read_kept_dek_record(text);
  wipe(text);
  return kept;
}

bool is_data_key_changed(const HttpError& error) { return error.is_refusal(409, codes::kDekChanged); }

std::optional<DeviceRecord> current_device(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return state.device;
}

SyncResult<SyncState> fetch_sync_state(SyncContext& ctx) {
  return sync_authorised<SyncState>(*ctx.cloud, [](HttpClient& client, const Credentials& credentials) {
    const std::string url = client.url(paths::kSyncState);
    auto answer = request_value(client, Method::Get, url, {}, &credentials, false);
    if (!answer) return HttpResult<SyncState>(std::unexpected(std::move(answer.error())));
    auto sync = read_sync_state(*answer);
    if (!sync) return HttpResult<SyncState>(std::unexpected(unreadable_answer(url, sync.error())));
    return HttpResult<SyncState>(std::move(*sync));
  });
}

SyncResult<void> acquire_data_key(SyncContext& ctx) { return acquire(ctx, true); }

SyncResult<void> start_under_new_key(SyncContext& ctx, const std::string& account,
                                     const std::optional<std::string>& previous) {
  return start_key(ctx, account, previous, true);
}

SyncResult<void> upload_data_key(SyncContext& ctx, const SyncState& sync) {
  auto device = current_device(*ctx.cloud);
  if (!device) return stopped(SyncStop::signed_out());
  if (!ctx.data_key) fault("a data key is uploaded only while one is held");
  const DataKey& held = *ctx.data_key;
  if (!sync.sealed) {
    auto sealed = wrap_key_for_device(held.key, to_hex(public_key_of(device->key)), held.account, held.dek_id);
    if (!sealed) return stopped(SyncStop::failed(crypto_error_text(sealed.error())));
    auto segment = path_segment(device->id);
    if (!segment) return stopped(sync_failure_status({std::move(segment.error())}));
    const std::string path = paths::device(*segment) + std::string(paths::kSealedDekSuffix);
    const std::string text = base64_encode(*sealed);
    auto put = sync_authorised<Json>(*ctx.cloud, [&](HttpClient& client, const Credentials& credentials) {
      return put_sealed_dek(client, client.url(path), credentials, held.dek_id, text);
    });
    if (!put) return stopped(std::move(put.error()));
  }
  const std::optional<VaultKey>& vault = ctx.vault_key;
  if (vault && (!sync.vault || sync.vault->kid != vault->kid)) {
    const std::string aad = vault_wrap_aad(held.account, held.dek_id, vault->kid);
    auto wrapped = seal_bytes(vault->key, bytes_of(aad), held.key.bytes());
    if (!wrapped) return stopped(SyncStop::failed(crypto_error_text(wrapped.error())));
    OrderedJson body = {{"dekId", held.dek_id}, {"kid", vault->kid}, {"wrapped", base64_encode(*wrapped)}};
    auto put = sync_value(*ctx.cloud, Method::Put, paths::kVaultDek, RequestBody::json(body.dump()));
    if (!put) return stopped(std::move(put.error()));
  }
  return {};
}

void keep_data_key(SyncContext& ctx, std::string_view account, std::string_view dek_id, const SecretKey& key) {
  auto kept = keep_dek_secret(*ctx.cloud, kDekSecret, account, dek_id, key);
  if (!kept) {
    log_event(LogLevel::Warn, log_target::kSync, "the sync data key could not be kept; it lasts until Morvel quits",
              {field_error("error", kept.error())});
  }
}

HttpResult<Json> put_sealed_dek(HttpClient& client, const std::string& url, const Credentials& credentials,
                                std::string_view dek_id, std::string_view sealed) {
  OrderedJson body = {{"dekId", dek_id}, {"sealed", sealed}};
  return request_value(client, Method::Put, url, RequestBody::json(body.dump()), &credentials, false);
}

}  // namespace morvel::cloud
