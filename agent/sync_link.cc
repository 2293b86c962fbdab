/*
 * Runs a request's handler and, after a successful write method, tells the sync worker of the
 * local change when a sync link exists, then builds the reply.
 */
#include "agent/sync_link.h"

#include "agent/handler.h"

namespace morvel::agent {

void tell_sync(SyncLink& sync, SyncCommand command) {
  std::lock_guard lock(sync.lock);
  (void)sync.commands.send(command);
}

proto::Message handle_request_then_sync(HandlerContext& ctx, int64_t id, const proto::Call& call,
                                        db::Connection& rw) {
  Result<proto::Json> outcome = handle_request(ctx, call, rw);
  if (!outcome) return proto::Message::error(id, outcome.error().text());
  // A failed call has already returned above, so a refused write never wakes the worker.
  if (proto::is_write_method(call) && ctx.sync) tell_sync(*ctx.sync, SyncCommand::LocalChange);
  return proto::Message::result(id, std::move(*outcome));
}

}  // namespace morvel::agent
