// The handler's own methods: status, quit, client and explainBox.
#include "agent/serve/handler.h"
#include "agent/companion/presence.h"
#include "core/log.h"
#include "db/settings.h"

namespace morvel::agent {

// Returns true only on the call that stores "box.explained"; once stored, later calls return
// false. A failed write returns the error, so the next call tries again.
Result<bool> mark_box_explained(db::Connection& rw) {
  MORVEL_TRY(auto stored, db::get_setting(rw, "box.explained"));
  if (stored) return false;
  MORVEL_TRY_VOID(db::set_setting(rw, "box.explained", "1"));
  return true;
}

void add_status_methods(MethodTable& table) {
  using namespace proto::call;
  using proto::Json;

  table.on<Status>([](HandlerContext& ctx, const Status&, db::Connection&) -> Result<Json> {
    // Without an indexing_status callback, status fails with a message instead of a reply.
    if (!ctx.services.indexing_status) return fail("status is not built yet");
    return ctx.services.indexing_status(*ctx.read_only);
  });

  // The request loop answers "quit" before the handler would see it.
  table.on<Quit>([](HandlerContext&, const Quit&, db::Connection&) -> Result<Json> { return nullptr; });

  table.on<Client>([](HandlerContext& ctx, const Client& c, db::Connection&) -> Result<Json> {
    log_event(LogLevel::Info, "morvel_agent", "a client said what it is", {field_text("role", c.role)});
    // Only the role "window", and only when a presence service exists, marks a window as
    // connected; any other role is just logged.
    if (c.role == "window" && ctx.services.presence) window_connected(*ctx.services.presence);
    return nullptr;
  });

  // Unlike the read-only methods, this one writes through the read-write connection it is handed.
  table.on<ExplainBox>([](HandlerContext&, const ExplainBox&, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(bool first, mark_box_explained(rw));
    return Json{{"explain", first}};
  });
}

}  // namespace morvel::agent
