// For tests: a file system layer over SQLite's own that answers "disk full"
// once a budget of written bytes is spent, made the process's default so every
// connection opened afterwards goes through it (temporary files included).
//
//   db::testing::install_full_disk_vfs();
//   db::testing::set_write_budget(4096);   // the next 4 KiB written succeed
//   db::testing::set_write_budget(std::nullopt);   // no limit again
#pragma once

#include <cstdint>
#include <optional>

namespace morvel::db::testing {

// Registers the layer as the default; once per process, later calls do nothing.
void install_full_disk_vfs();

// The bytes that may still be written before every write fails with
// SQLITE_FULL; none means no limit (the start).
void set_write_budget(std::optional<uint64_t> bytes);

}  // namespace morvel::db::testing
