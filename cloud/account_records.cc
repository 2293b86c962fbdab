/*
 * Turns the service's JSON answers into account, device, `Me` and deletion records, and writes the
 * body that registers this computer. Each record reader first refuses any member outside its
 * listed names, then requires every listed member with its type; the first error ends the read.
 * Nested values are taken whole with `any()` and handed to their own reader, so one bad device
 * fails the whole `Me`. `register_body` writes its JSON by hand in a fixed member order.
 */
#include "cloud/account_records.h"

#include "cloud/json_read.h"
#include "platform/system_name.h"
#include "proto/message.h"
#include "proto/params.h"

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;

Result<AccountOut> read_account_out(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct AccountOut"));
  // The member check runs before any read, so an extra member fails even when every required one
  // is present.
  MORVEL_TRY_VOID(r.only({"id", "email", "termsVersion", "createdAt"}));
  AccountOut out;
  MORVEL_TRY(out.id, r.text("id"));
  MORVEL_TRY(out.email, r.text("email"));
  MORVEL_TRY(out.terms_version, r.text("termsVersion"));
  MORVEL_TRY(out.created_at, r.i64("createdAt"));
  return out;
}

Result<DeviceOut> read_device_out(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct DeviceOut"));
  MORVEL_TRY_VOID(r.only({"id", "name", "platform", "appVersion", "firstSeen", "lastSeen", "paired", "current"}));
  DeviceOut out;
  MORVEL_TRY(out.id, r.text("id"));
  MORVEL_TRY(out.name, r.text("name"));
  MORVEL_TRY(Json platform, r.any("platform"));
  MORVEL_TRY(out.platform, read_platform(platform));
  MORVEL_TRY(out.app_version, r.text("appVersion"));
  MORVEL_TRY(out.first_seen, r.i64("firstSeen"));
  MORVEL_TRY(out.last_seen, r.i64("lastSeen"));
  MORVEL_TRY(out.paired, r.boolean("paired"));
  MORVEL_TRY(out.current, r.boolean("current"));
  return out;
}

}  // namespace

Result<Platform> read_platform(const Json& value) {
  // Anything but a string fails, and the message names the JSON type that was found.
  if (!value.is_string()) return fail("invalid type: " + proto::describe_found(value) + ", expected enum Platform");
  const auto& name = value.get_ref<const std::string&>();
  if (name == "linux") return Platform::Linux;
  if (name == "macos") return Platform::Macos;
  if (name == "windows") return Platform::Windows;
  // Matching is exact and case-sensitive, so "Linux" fails as an unknown variant.
  return fail("unknown variant `" + name + "`, expected one of `linux`, `macos`, `windows`");
}

Result<std::vector<DeviceOut>> read_device_list(const Json& value) {
  // The value must be an array. An empty array yields an empty list.
  MORVEL_TRY_VOID(check_sequence(value));
  std::vector<DeviceOut> devices;
  devices.reserve(value.size());
  for (const Json& item : value) {
    MORVEL_TRY(DeviceOut device, read_device_out(item));
    devices.push_back(std::move(device));
  }
  return devices;
}

Result<Me> read_me(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct Me"));
  MORVEL_TRY_VOID(r.only({"account", "devices"}));
  Me me;
  MORVEL_TRY(Json account, r.any("account"));
  MORVEL_TRY(me.account, read_account_out(account));
  MORVEL_TRY(Json devices, r.any("devices"));
  MORVEL_TRY(me.devices, read_device_list(devices));
  return me;
}

Result<bool> read_deleted(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct Deleted"));
  MORVEL_TRY_VOID(r.only({"deleted"}));
  return r.boolean("deleted");
}

std::string register_body(const DeviceRecord& device, std::string_view app_version, std::string_view terms_version) {
  std::string out = "{\"device\":{\"id\":";
  proto::write_json_string(out, device.id);
  out += ",\"name\":";
  proto::write_json_string(out, device.name);
  out += ",\"platform\":";
  // The platform is this build's system name, not a value from the device record.
  proto::write_json_string(out, platform::kSystemName);
  out += ",\"appVersion\":";
  proto::write_json_string(out, app_version);
  out += ",\"publicKey\":\"";
  // Hex needs no escaping, so the key is placed directly between the quotes.
  out += to_hex(public_key_of(device.key));
  out += "\"},\"termsVersion\":";
  proto::write_json_string(out, terms_version);
  out += '}';
  return out;
}

}  // namespace morvel::cloud
