/*
 * Keeps the record that this computer waits to be paired on an account as a device, both in
 * ctx.pairing_wait and as the secret kPairingSecret in a small JSON form. note_pairing_wait sets
 * both, waits_to_be_paired checks memory and then the kept copy, caching a match, and
 * end_pairing_wait drops both.
 */
#include "cloud/pairing_wait.h"

#include <nlohmann/json.hpp>

#include "cloud/log_targets.h"
#include "cloud/session.h"
#include "core/log.h"
#include "proto/message.h"

namespace morvel::cloud {

std::string pairing_wait_json(const PairingWait& wait) {
  std::string text = "{\"account\":";
  // Written through proto::write_json_string, so an account containing quotes reads back
  // unchanged.
  proto::write_json_string(text, wait.account);
  text += ",\"device\":";
  proto::write_json_string(text, wait.device);
  return text + "}";
}

std::optional<PairingWait> read_pairing_wait(std::string_view text) {
  // Exceptions are off: malformed or empty text parses to a discarded value, not an object, and
  // yields nothing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto account = doc.find("account");
  auto device = doc.find("device");
  if (account == doc.end() || device == doc.end() || !account->is_string() || !device->is_string()) {
    return std::nullopt;
  }
  return PairingWait{account->get<std::string>(), device->get<std::string>()};
}

void note_pairing_wait(SyncContext& ctx, const std::string& account, const DeviceRecord& device) {
  PairingWait wait{account, device.id};
  // Every pass of a wait comes here; the store is written once a wait.
  if (ctx.pairing_wait == wait) return;
  ctx.pairing_wait = wait;
  const std::string text = pairing_wait_json(wait);
  auto kept = keep_for_sign_in(*ctx.cloud, account, kPairingSecret, bytes_of(text));
  if (!kept) {
    log_event(LogLevel::Warn, log_target::kSync,
              "the request to be paired could not be kept; it lasts until Morvel quits",
              {field_error("error", kept.error())});
  }
}

bool waits_to_be_paired(SyncContext& ctx, const std::string& account, const DeviceRecord& device) {
  const PairingWait wanted{account, device.id};
  if (ctx.pairing_wait == wanted) return true;
  auto read = ctx.cloud->secrets->read(std::string(kPairingSecret));
  // A failed read and an absent secret both mean no wait.
  if (!read || !*read) return false;
  auto kept = read_pairing_wait(std::string((*read)->begin(), (*read)->end()));
  // A kept wait for another account or device id does not count.
  if (kept != wanted) return false;
  ctx.pairing_wait = std::move(*kept);
  return true;
}

void end_pairing_wait(SyncContext& ctx) {
  ctx.pairing_wait.reset();
  auto forgotten = ctx.cloud->secrets->forget(std::string(kPairingSecret));
  if (!forgotten) {
    log_event(LogLevel::Warn, log_target::kSync, "the request to be paired could not be forgotten",
              {field_error("error", forgotten.error())});
  }
}

}  // namespace morvel::cloud
