#include "agent/serve/handler.h"

#include <exception>
#include <string>

#include "agent/log_targets.h"
#include "core/fault.h"
#include "core/log.h"
#include "scan/runner.h"

namespace morvel::agent {

const MethodTable& method_table() {
  static const MethodTable table = [] {
    MethodTable t;
    add_all_methods(t);
    return t;
  }();
  return table;
}

Result<proto::Json> handle_request(HandlerContext& ctx, const proto::Call& call, db::Connection& rw) {
  if (std::holds_alternative<proto::call::Thumbnail>(call)) {
    fault("a thumbnail request reached the request handler");
  }
  const MethodBranch& branch = method_table().at(call.index());
  if (!branch) return fail(std::string(proto::method_name(call)) + " is not built yet");
  // Whatever one request's work throws (memory that ran out, a length read
  // from a file that no container can hold) is that request's failure; the
  // loop goes on serving every client.
  Error thrown_error("");
  try {
    return branch(ctx, call, rw);
  } catch (const std::exception& thrown) {
    thrown_error = scan::exception_error(thrown).context("the request failed");
  } catch (...) {
    thrown_error = Error("the request failed: an exception of no known kind");
  }
  log_event(LogLevel::Error, log_target::kAgent, "a request threw; it failed alone and the agent serves on",
            {field_display("method", proto::method_name(call)), field_error("error", thrown_error)});
  return fail(std::move(thrown_error));
}

}  // namespace morvel::agent
