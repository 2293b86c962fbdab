// This computer's device record towards the cloud service: made once, on
// first need, named after the host, kept as the secret "cloud-device" and
// read back at start.
//
//   MORVEL_TRY(DeviceRecord me, device_identity(state));   // the same record every time
//   send with Credentials{token, me.id};
//
// Thread-safety: `device_identity` runs on the "cloud" and "sync" threads;
// "cloud device" is held while a record is made and kept (never "cloud", and
// "cloud device" is always taken first), so the account has one record, and
// "cloud refresh" while it is kept, so a sign-out never leaves one behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/keys.h"
#include "cloud/state.h"
#include "core/error.h"

namespace morvel::cloud {

// This computer's record: the one held, else a new one (name from the host,
// random key and id) kept in the secret store and held from now on. A record
// the store refuses to keep lasts in memory until the agent quits. Signed
// out (no session held), none is made: an error.
Result<DeviceRecord> device_identity(CloudState& state);

// The display name for a host name: "This computer" when it is not UTF-8;
// else trimmed, every trailing ".local" removed, then "This computer" when
// nothing is left, or its first 80 characters.
std::string device_name(std::string_view host_name);

// The node name the system reports for this computer; nothing when it
// cannot say.
std::optional<std::string> host_name();

// A kept "cloud-device" text read back: "id", "name" and a "key" of exactly
// 64 hexadecimal characters; nothing for anything else.
std::optional<DeviceRecord> read_device_record(std::string_view text);

}  // namespace morvel::cloud
