#include "cloud/device.h"

#include <sys/utsname.h>

#include "cloud/json_read.h"
#include "cloud/log_targets.h"
#include "core/log.h"
#include "core/utf8.h"
#include "proto/message.h"

namespace morvel::cloud {
namespace {

constexpr std::string_view kNoName = "This computer";
constexpr size_t kLongestName = 80;

// The first `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a character starts one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// A held record, copied out under "cloud".
std::optional<DeviceRecord> held_device(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return state.device;
}

}  // namespace

std::string device_name(std::string_view host) {
  if (!is_valid_utf8(host)) return std::string(kNoName);
  std::string_view name = trim_unicode_space(host);
  while (name.ends_with(".local")) name.remove_suffix(std::string_view(".local").size());
  if (name.empty()) return std::string(kNoName);
  return std::string(first_characters(name, kLongestName));
}

std::optional<std::string> host_name() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.nodename);
}

Result<DeviceRecord> device_identity(CloudState& state) {
  if (auto held = held_device(state)) return std::move(*held);
  // One maker at a time: a second caller finds the first one's record.
  std::lock_guard making(state.device_lock);
  if (auto held = held_device(state)) return std::move(*held);

  DeviceRecord record;
  record.name = device_name(host_name().value_or(""));
  MORVEL_TRY(record.key, random_key("no randomness for a key"));
  MORVEL_TRY(record.id, new_random_id());

  // Made only while a session is held, checked under "cloud refresh" as a
  // sign-out forgets every cloud secret under it: a thread that found the
  // account signed in just before the sign-out keeps no record after it.
  std::lock_guard refresh(state.refresh_lock);
  {
    std::lock_guard cloud(state.lock);
    if (!state.session) {
      return std::unexpected(Error("this computer is signed out; it gets a device record as it signs in"));
    }
  }
  std::string kept = device_record_json(record);
  auto stored = state.secrets->keep(std::string(kDeviceSecret), bytes_of(kept));
  wipe(kept);
  if (!stored) {
    log_event(LogLevel::Warn, log_target::kAccount, "the device key could not be kept",
              {field_error("error", stored.error())});
  }
  std::lock_guard cloud(state.lock);
  state.device = record;
  return record;
}

std::optional<DeviceRecord> read_device_record(std::string_view text) {
  auto doc = proto::parse_json_line(text);
  if (!doc) return std::nullopt;
  // The key's text is wiped however the reading ends.
  struct WipeKey {
    Json& doc;
    ~WipeKey() {
      if (auto it = doc.find("key"); it != doc.end() && it->is_string()) wipe(it->get_ref<std::string&>());
    }
  } wipe_key{*doc};
  auto reader = ObjectReader::open(*doc, "struct DeviceRecord");
  if (!reader) return std::nullopt;
  auto id = reader->text("id");
  auto name = reader->text("name");
  auto key = reader->text("key");
  if (!id || !name || !key || !is_key_hex(*key)) {
    if (key) wipe(*key);
    return std::nullopt;
  }
  DeviceRecord record{std::move(*id), std::move(*name), key_from_hex(*key)};
  wipe(*key);
  return record;
}

}  // namespace morvel::cloud
