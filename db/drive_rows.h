// The rows a walk left unstamped, by the device their files lay on: what a
// walk needs to tell the photos of a drive that is not mounted now (kept)
// from photos deleted (retired).
//
//   MORVEL_TRY(auto devices, unseen_by_device(conn, {folder_id, generation, std::nullopt}));
//   for (const auto& d : devices)
//     if (away(d)) MORVEL_TRY_VOID(keep_unseen_on_device(conn, {folder_id, generation, std::nullopt}, d.dev));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// A folder's rows that the walk of `generation` did not stamp: all of
// them, or those at `scope` and below it. Rows set aside for a moved file
// are never among them.
struct UnseenRows {
  int64_t folder_id = 0;
  int64_t generation = 0;
  std::optional<std::string> scope;
};

// The unseen rows of one device: the first and the last of their paths in
// byte order, whose common folder holds them all.
struct UnseenOnDevice {
  int64_t dev = 0;
  std::string first_path;
  std::string last_path;
};
Result<std::vector<UnseenOnDevice>> unseen_by_device(Connection& conn, const UnseenRows& rows);

// Stamps the unseen rows of that device as seen; answers how many.
Result<int64_t> keep_unseen_on_device(Connection& conn, const UnseenRows& rows, int64_t dev);

// Whether any photo at or below the folder `dir` lies on device `dev`.
Result<bool> photos_on_device_below(Connection& conn, const std::string& dir, int64_t dev);

}  // namespace morvel::db
