// The handler's frame as a method family sees it: the context every branch
// is given and the table the families add their branches to. Light on
// purpose: the services are only named here, so a family's file includes
// the headers of the services it uses and no others.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <variant>

#include "agent/serve/hemisphere.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "proto/json_fwd.h"
#include "proto/methods.h"

namespace morvel::agent {

struct Services;

// What every branch is given; the handler owns none of it: the services
// start-up made, shared as they are, and what the request loop owns itself.
struct HandlerContext {
  const Services& services;
  db::Connection* read_only = nullptr;  // the request loop's query-only connection
  Hemisphere hemisphere = Hemisphere::North;
};

using MethodBranch =
    std::function<Result<proto::Json>(HandlerContext& ctx, const proto::Call& call, db::Connection& rw)>;

namespace handler_detail {
template <typename T, typename V>
struct Position;
template <typename T, typename... Ts>
struct Position<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }();
};
}  // namespace handler_detail

// The branches by method position.
class MethodTable {
 public:
  // Adds the branch for the call type `C`, which receives its own record:
  //   table.on<proto::call::Client>([](HandlerContext& ctx, const proto::call::Client& c,
  //                                    db::Connection& rw) -> Result<proto::Json> { ... });
  template <typename C, typename F>
  void on(F branch) {
    constexpr std::size_t pos = handler_detail::Position<C, proto::Call>::value;
    static_assert(pos < proto::kMethodCount, "not a call type");
    branches_[pos] = [branch = std::move(branch)](HandlerContext& ctx, const proto::Call& call,
                                                  db::Connection& rw) {
      return branch(ctx, std::get<C>(call), rw);
    };
  }
  const MethodBranch& at(std::size_t position) const { return branches_[position]; }

 private:
  std::array<MethodBranch, proto::kMethodCount> branches_;
};

// Every family's branches; built once.
const MethodTable& method_table();
// The families, each adding its own branches (handler_groups.cc lists them).
void add_all_methods(MethodTable& table);
void add_status_methods(MethodTable& table);
void add_people_methods(MethodTable& table);
void add_folder_methods(MethodTable& table);
void add_search_methods(MethodTable& table);
void add_keep_methods(MethodTable& table);
void add_window_methods(MethodTable& table);
void add_voice_methods(MethodTable& table);

}  // namespace morvel::agent
