// An account sink for tests: keeps every published status, in order, and
// lets a test wait for one that matches.
//
//   auto log = std::make_shared<StatusLog>();
//   CloudState state(fake.base_url(), store, log->sink(), tuning);
//   auto url = log->wait_for([](const AccountStatus& s) { return s.sign_in_url.has_value(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cloud/state.h"

namespace morvel::cloud::testing {

class StatusLog : public std::enable_shared_from_this<StatusLog> {
 public:
  // A sink that records into this log for as long as the sink lives.
  AccountSink sink() {
    return [self = shared_from_this()](const AccountStatus& status) {
      {
        std::lock_guard lock(self->mutex_);
        self->published_.push_back(status);
      }
      self->changed_.notify_all();
    };
  }

  std::vector<AccountStatus> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return published_.size();
  }
  std::optional<AccountStatus> last() {
    std::lock_guard lock(mutex_);
    if (published_.empty()) return std::nullopt;
    return published_.back();
  }

  // The first status published from `from` on that matches, waiting up to
  // `timeout` for one.
  std::optional<AccountStatus> wait_for(const std::function<bool(const AccountStatus&)>& match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                        size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<AccountStatus> found;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < published_.size(); ++i) {
        if (match(published_[i])) {
          found = published_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AccountStatus> published_;
};

}  // namespace morvel::cloud::testing
