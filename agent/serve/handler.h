// The request handler: answers one decoded call on the request loop's thread.
// Each method family lives in a file of its own and adds its branches to the
// method table (see handler_groups.cc); the frame only finds the branch by the
// call's position and runs it. A method whose family is not part of this build
// answers that it is not built yet.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/serve/hemisphere.h"
#include "agent/serve/services.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "proto/message.h"
#include "proto/methods.h"

namespace morvel::agent {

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

// The sample photos of a suggestion: at most four ids spread over the list.
std::vector<int64_t> suggestion_samples(const std::vector<int64_t>& ids);
// A folder path as stored: lexically normal, without trailing separators, so
// one folder has one spelling. Symbolic links are kept, not resolved.
std::filesystem::path normal_folder_path(const std::filesystem::path& path);

// Answers one call. "thumbnail" never comes here (the request loop hands it
// to the thumbnailer); reaching its branch is an internal fault.
Result<proto::Json> handle_request(HandlerContext& ctx, const proto::Call& call, db::Connection& rw);

// Stores "box.explained" the first time: true then, false ever after.
Result<bool> mark_box_explained(db::Connection& rw);

// Makes the file owner read and write only; failures are ignored.
void restrict_to_owner(const std::filesystem::path& path);

}  // namespace morvel::agent
