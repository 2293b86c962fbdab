// The records the cloud service answers account requests with, read
// strictly (every member required, no other member), and the body this
// computer registers with.
//
//   MORVEL_TRY(Me me, read_me(json));                 // "unknown field `x`, expected one of `account`, `devices`"
//   std::string body = register_body(device, "0.0.1", "2024-01");   // {"device":{…},"termsVersion":"2024-01"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/keys.h"
#include "cloud/state.h"
#include "core/error.h"

namespace morvel::cloud {

// The signed-in account.
struct AccountOut {
  std::string id;
  std::string email;
  std::string terms_version;  // accepted by the account; not kept
  int64_t created_at = 0;     // not kept

  bool operator==(const AccountOut&) const = default;
};

// Who the account is and which computers it has (GET /v1/account/me, and
// the answer to a registration).
struct Me {
  AccountOut account;
  std::vector<DeviceOut> devices;  // in the service's order
};

Result<Me> read_me(const nlohmann::json& value);
// A list of DeviceOut records (the answer to a rename).
Result<std::vector<DeviceOut>> read_device_list(const nlohmann::json& value);
// The answer to DELETE /v1/account: {"deleted": bool}.
Result<bool> read_deleted(const nlohmann::json& value);

// "linux", "macos" or "windows".
Result<Platform> read_platform(const nlohmann::json& value);

// The registration of this computer, compact and in this order:
// {"device":{"id","name","platform","appVersion","publicKey"},"termsVersion"};
// the public key is worked out from the record's private key as 64
// lower-case hexadecimal characters.
std::string register_body(const DeviceRecord& device, std::string_view app_version, std::string_view terms_version);

}  // namespace morvel::cloud
