// The request loop's side of cloud sync: after every write method that
// succeeds, the sync worker hears that local data changed.
//
//   proto::Message reply = handle_request_then_sync(ctx, id, call, rw);
#pragma once

#include <cstdint>
#include <mutex>

#include "core/channel.h"
#include "db/sqlite.h"
#include "proto/message.h"
#include "proto/methods.h"

namespace morvel::agent {

struct HandlerContext;

enum class SyncCommand { LocalChange = 0, ServerEvent, SyncNow, Approve, Reject, StartOver, Stop };

// The sending side of the sync worker's command channel.
struct SyncLink {
  std::mutex lock;  // "sync"
  Sender<SyncCommand> commands;
};

// Sends a command to the sync worker; a worker that has gone is not an error
// of the sender.
void tell_sync(SyncLink& sync, SyncCommand command);

// Runs the handler for the call and answers with its value (a Result) or its
// error chain (an Error) for `id`. A write method that succeeded tells the
// sync worker LocalChange.
proto::Message handle_request_then_sync(HandlerContext& ctx, int64_t id, const proto::Call& call,
                                        db::Connection& rw);

}  // namespace morvel::agent
