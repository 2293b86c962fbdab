/*
 * Events reach clients under one lock shared by emit and close, so once close drops the sending
 * end, any later emit sends nothing.
 */
#include "agent/serve/cloud_events.h"

#include "proto/results.h"

namespace morvel::agent {

void EventOutlet::emit(std::string_view name, proto::Json data) {
  std::lock_guard guard(lock_);
  if (out_) proto::emit_event(*out_, name, std::move(data));
}

void EventOutlet::close() {
  std::lock_guard guard(lock_);
  out_.reset();
}

void publish_account(EventOutlet& outlet, const cloud::AccountStatus& status) {
  outlet.emit("account", proto::account_status_json(status));
}

cloud::AccountSink account_sink(std::shared_ptr<EventOutlet> outlet) {
  // The sink holds its own share of the outlet, so the outlet stays alive as long as the cloud
  // code keeps the sink.
  return [outlet = std::move(outlet)](const cloud::AccountStatus& status) { publish_account(*outlet, status); };
}

}  // namespace morvel::agent
