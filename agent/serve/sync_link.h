// The request loop's side of cloud sync: after every write method that
// succeeds, the sync worker hears that local data changed.
//
//   proto::Message reply = handle_request_then_sync(ctx, id, call, rw);
#pragma once

#include <cstdint>

#include "db/sqlite.h"
#include "proto/message.h"
#include "proto/methods.h"

namespace morvel::agent {

struct HandlerContext;

// Runs the handler for the call and answers with its value (a Result) or its
// error chain (an Error) for `id`. A write method that succeeded sends the
// sync worker LocalChange; a worker that has gone is not the request's
// failure.
proto::Message handle_request_then_sync(HandlerContext& ctx, int64_t id, const proto::Call& call,
                                        db::Connection& rw);

}  // namespace morvel::agent
