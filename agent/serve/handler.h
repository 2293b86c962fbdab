// The request handler: answers one decoded call on the request loop's thread.
// Each method family lives in a file of its own and adds its branches to the
// method table (agent/serve/method_table.h; handler_groups.cc lists the
// families); the frame only finds the branch by the call's position and runs
// it. A method whose family is not part of this build answers that it is not
// built yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "agent/serve/method_table.h"
#include "agent/serve/services.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "proto/message.h"
#include "proto/methods.h"

namespace morvel::agent {

// The sample photos of a suggestion: at most four ids spread over the list.
std::vector<int64_t> suggestion_samples(const std::vector<int64_t>& ids);
// A folder path as stored: lexically normal, without trailing separators, so
// one folder has one spelling. Symbolic links are kept, not resolved.
std::filesystem::path normal_folder_path(const std::filesystem::path& path);

// Answers one call. "thumbnail" never comes here (the request loop hands it
// to the thumbnailer); reaching its branch is an internal fault. An exception
// thrown by the call's work fails this call alone, "the request failed: "
// and its text ("out of memory" for memory that ran out), logged as ERROR
// "a request threw; it failed alone and the agent serves on" {method, error}.
Result<proto::Json> handle_request(HandlerContext& ctx, const proto::Call& call, db::Connection& rw);

// Stores "box.explained" the first time: true then, false ever after.
Result<bool> mark_box_explained(db::Connection& rw);

}  // namespace morvel::agent
