// The events published on an output channel, collected by name as a client
// would see them: each as its data, in the order they came.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/channel.h"
#include "proto/message.h"

namespace morvel::agent::testing {

class PublishedEvents {
 public:
  explicit PublishedEvents(proto::OutputReceiver receiver) : receiver_(std::move(receiver)) {}

  // Every event of this name so far, after taking what is queued.
  std::vector<proto::Json> of(const std::string& name) {
    while (auto line = receiver_.try_recv()) keep(*line);
    return matching(name);
  }
  // Waits up to `limit` for at least `count` events of this name.
  std::vector<proto::Json> wait_for(const std::string& name, size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto found = of(name);
    while (found.size() < count) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto next = receiver_.recv_for(left);
      if (!next.item) break;
      keep(*next.item);
      found = matching(name);
    }
    return found;
  }

 private:
  void keep(const proto::OutgoingLine& line) {
    auto message = proto::Json::parse(line.text, nullptr, false);
    if (message.is_object() && message.contains("event")) events_.push_back(std::move(message));
  }
  std::vector<proto::Json> matching(const std::string& name) const {
    std::vector<proto::Json> out;
    for (const auto& e : events_)
      if (e["event"] == name) out.push_back(e.contains("data") ? e["data"] : proto::Json(nullptr));
    return out;
  }

  proto::OutputReceiver receiver_;
  std::vector<proto::Json> events_;
};

}  // namespace morvel::agent::testing
