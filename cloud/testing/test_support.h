// Shared by the cloud code's tests: the test account's address, a base64url
// helper for hand-made tokens, a secret store in memory that can be told to
// refuse, and a recorder of the cloud code's log events.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "vault/secret_store.h"

namespace morvel::cloud::testing {

// The address of the one account most tests sign in to.
inline constexpr const char* kEmail = "ada@example.com";

// `text` in base64url without padding, as the parts of a token are written.
inline std::string b64url(std::string_view text) {
  return base64url_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// A port on this computer that nothing listens on: connecting is refused.
inline uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether `done` came true within `timeout`, looking every 10 ms.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class MemorySecretStore : public vault::SecretStore {
 public:
  Result<std::optional<vault::Bytes>> read(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> keep(const std::string& name, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    ++keeps_[name];
    if (refuse_keep_.contains(name)) return fail("the keychain refused");
    values_[name] = vault::Bytes(bytes.begin(), bytes.end());
    return {};
  }
  Result<void> forget(const std::string& name) override {
    std::lock_guard lock(mutex_);
    forgets_.push_back(name);
    if (refuse_forget_.contains(name)) return fail("removing " + name + ".secret: permission denied");
    values_.erase(name);
    return {};
  }

  void put(const std::string& name, std::string_view text) {
    std::lock_guard lock(mutex_);
    values_[name] = vault::Bytes(text.begin(), text.end());
  }
  std::optional<std::string> text(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }
  int keeps(const std::string& name) {
    std::lock_guard lock(mutex_);
    return keeps_[name];
  }
  std::vector<std::string> forgets() {
    std::lock_guard lock(mutex_);
    return forgets_;
  }
  void refuse_keep(const std::string& name) {
    std::lock_guard lock(mutex_);
    refuse_keep_.insert(name);
  }
  void refuse_forget(const std::string& name) {
    std::lock_guard lock(mutex_);
    refuse_forget_.insert(name);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, vault::Bytes> values_;
  std::map<std::string, int> keeps_;
  std::vector<std::string> forgets_;
  std::set<std::string> refuse_keep_, refuse_forget_;
};

struct CloudLogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  std::string field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return {};
  }
};

// Records every event whose target begins with "morvel_cloud" while it lives.
class CloudLogCapture {
 public:
  CloudLogCapture() {
    watch_log([this](LogLevel level, std::string_view target, std::string_view message,
                     const std::vector<LogField>& fields) {
      if (!target.starts_with("morvel_cloud")) return;
      std::lock_guard lock(mutex_);
      events_.push_back({level, std::string(target), std::string(message), fields});
    });
  }
  ~CloudLogCapture() { watch_log(nullptr); }
  CloudLogCapture(const CloudLogCapture&) = delete;
  CloudLogCapture& operator=(const CloudLogCapture&) = delete;

  std::vector<CloudLogEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CloudLogEvent> with_message(std::string_view message) {
    std::vector<CloudLogEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<CloudLogEvent> events_;
};

}  // namespace morvel::cloud::testing
