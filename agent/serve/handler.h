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
#include "agent/index_control.h"
#include "agent/index/model_downloads.h"
#include "agent/index/power.h"
#include "agent/companion/presence.h"
#include "agent/index/search_services.h"
#include "agent/companion/shortcut_state.h"
#include "agent/serve/sync_link.h"
#include "agent/upkeep/upkeep.h"
#include "agent/voice/voice.h"
#include "agent/upkeep/write_gate.h"
#include "cloud/account.h"
#include "cloud/sync.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "proto/message.h"
#include "proto/methods.h"

namespace morvel::agent {

// What every branch is given; the handler owns none of it. Shared services are
// reached through their handles and guarded by their own locks.
struct HandlerContext {
  std::filesystem::path index_path;
  std::filesystem::path models_path;
  db::Connection* read_only = nullptr;  // the request loop's query-only connection
  proto::OutputSender out;
  Hemisphere hemisphere = Hemisphere::North;
  std::shared_ptr<WriteGate> write_gate;
  std::shared_ptr<ShortcutState> shortcuts;
  std::shared_ptr<Presence> presence;  // none in tests that do not need it
  // The indexing service's status record for "status", already in its JSON
  // form; unset while that service is not part of the build.
  std::function<Result<proto::Json>(db::Connection& read_only)> indexing_status;
  // Indexing control, pace, upkeep and model fetching; unset in tests and
  // builds that do not need them (the methods using them then fail).
  std::shared_ptr<IndexControl> control;
  std::shared_ptr<PowerState> power;
  std::shared_ptr<Upkeep> upkeep;
  IndexerWakeSender indexer_wake;  // a failed wake is ignored
  std::shared_ptr<DownloadSet> downloads;
  ModelServices models;
  // Hidden folders, faces readiness, signatures and the text tower for search.
  SearchServices search;
  // Voice control, the cloud account and the sync worker; unset in builds and
  // tests that do not need them (their methods then fail).
  std::shared_ptr<VoiceControl> voice;
  std::shared_ptr<cloud::Cloud> account;
  std::shared_ptr<cloud::Sync> cloud_sync;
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
