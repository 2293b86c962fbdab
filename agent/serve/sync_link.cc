/*
 * Runs a request's handler and turns its outcome into a reply for the given id. After a write
 * method succeeds, it also tells the sync worker, when there is one, that local data changed.
 */
#include "agent/serve/sync_link.h"

#include "agent/serve/handler.h"
#include "cloud/sync.h"

namespace morvel::agent {

proto::Message handle_request_then_sync(HandlerContext& ctx, int64_t id, const proto::Call& call,
                                        db::Connection& rw) {
  Result<proto::Json> outcome = handle_request(ctx, call, rw);
  if (!outcome) return proto::Message::error(id, outcome.error().text());
  if (proto::is_write_method(call) && ctx.services.cloud_sync)
    (void)cloud::send_sync_command(*ctx.services.cloud_sync, cloud::SyncCommand::LocalChange);
  return proto::Message::result(id, std::move(*outcome));
}

}  // namespace morvel::agent
