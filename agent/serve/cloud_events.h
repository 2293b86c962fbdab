// The cloud code's way to clients: the callbacks it is started with send
// their records as events through an outlet that the services owner closes
// at shutdown. The cloud code's threads are not joined (a job in hand may
// wait on the network for a minute), so they must not keep the transport's
// writer waiting for their sending end either: once the outlet is closed,
// what they publish is dropped.
//
//   auto outlet = std::make_shared<EventOutlet>(out);
//   auto account = cloud::start_cloud_account(store, cloud::cloud_base_url(), account_sink(outlet));
//   ...
//   outlet->close();  // the writer no longer waits for the "cloud" thread
//
// Thread-safety: every member may be called from any thread, also at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "cloud/state.h"
#include "proto/message.h"

namespace morvel::agent {

class EventOutlet {
 public:
  explicit EventOutlet(proto::OutputSender out) : out_(std::move(out)) {}

  // Sends the event to every client; a closed outlet or a closed channel
  // drops it silently, and nothing retries it.
  void emit(std::string_view name, proto::Json data);
  // Lets go of the sending end; later events are dropped.
  void close();

 private:
  std::mutex lock_;
  std::optional<proto::OutputSender> out_;
};

// The "account" event with the status as the account methods answer it.
void publish_account(EventOutlet& outlet, const cloud::AccountStatus& status);

// The sink `start_cloud_account` is handed: `publish_account` through the
// outlet.
cloud::AccountSink account_sink(std::shared_ptr<EventOutlet> outlet);

}  // namespace morvel::agent
