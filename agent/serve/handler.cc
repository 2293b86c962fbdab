#include "agent/serve/handler.h"

#include <string>

#include "core/fault.h"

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
  return branch(ctx, call, rw);
}

void restrict_to_owner(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
}

}  // namespace morvel::agent
