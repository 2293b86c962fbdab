// A sink for tests: keeps every published account status (or sync view), in
// order, and lets a test wait for one that matches.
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

template <typename T>
class PublishedLog : public std::enable_shared_from_this<PublishedLog<T>> {
 public:
  // A sink that records into this log for as long as the sink lives.
  std::function<void(const T&)> sink() {
    return [self = this->shared_from_this()](const T& status) {
      {
        std::lock_guard lock(self->mutex_);
        self->published_.push_back(status);
      }
      self->changed_.notify_all();
    };
  }

  std::vector<T> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return published_.size();
  }
  std::optional<T> last() {
    std::lock_guard lock(mutex_);
    if (published_.empty()) return std::nullopt;
    return published_.back();
  }

  // The first one published from `from` on that matches, waiting up to
  // `timeout` for one.
  std::optional<T> wait_for(const std::function<bool(const T&)>& match,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30), size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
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
  std::vector<T> published_;
};

using StatusLog = PublishedLog<AccountStatus>;
using ViewLog = PublishedLog<SyncView>;

}  // namespace morvel::cloud::testing
