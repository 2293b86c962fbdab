// Content signatures: every photo's 768-bit sign signature, read from the
// vec0 table into memory for search, and the process-wide cache slot per
// index file that the signatures thread fills and the idle-release thread
// empties.
//
//   register_signature_cache(index_path);            // once, at start-up
//   MORVEL_TRY(SignatureSet set, load_signatures(conn, version));
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/work_team.h"
#include "db/sqlite.h"

namespace morvel::db {

inline constexpr size_t kSignatureBytes = 96;  // 768 bits
inline constexpr size_t kSignatureWords = kSignatureBytes / 8;

struct SignatureSet {
  std::optional<int64_t> data_version;  // PRAGMA data_version read before loading
  std::vector<int64_t> ids;             // in the order the rows came
  std::vector<uint64_t> bits;           // kSignatureWords per id, bytes as stored
  std::chrono::steady_clock::time_point loaded_at;
  std::chrono::steady_clock::time_point last_used;
  int64_t max_id = 0;  // 0 when empty
  // Seconds since 1970, as photo.embedded_at counts them, noted before the
  // set was read or last refreshed: a photo embedded at or after it may have
  // a signature the set does not hold yet.
  int64_t embedded_since = 0;
};

// Spare read-only connections of one index, over which a content search
// spreads the read-back of its shortlist, each owned by a thread of its own
// that waits for the next search ("content-read-1", …). They serve one
// search at a time: whoever holds `busy` uses them all.
struct IndexReaders {
  explicit IndexReaders(std::vector<Connection> opened)
      : connections(std::move(opened)), team(connections.size() + 1, "content-read") {}

  size_t size() const { return std::min(connections.size(), team.size() - 1); }

  std::mutex busy;
  std::vector<Connection> connections;
  // Member 0 is the searching thread, member i reads on connection i − 1;
  // it ends before the connections close.
  WorkTeam team;
};

// Opens up to `count` read-only connections of the index at `path` with the
// process's index key. Null when not one opens: the caller reads on its own
// connection instead.
std::shared_ptr<IndexReaders> open_index_readers(const std::filesystem::path& path, size_t count);

// One entry per index file, keyed by its canonical path; `set` is null while
// nothing is loaded, and `readers` live only beside a set: whatever lets the
// set go lets them go too. Every access holds `mutex`.
struct SignatureCacheEntry {
  std::filesystem::path path;
  std::shared_ptr<SignatureSet> set;
  std::shared_ptr<IndexReaders> readers;
};
struct SignatureCache {
  std::mutex mutex;
  std::vector<SignatureCacheEntry> entries;
};
SignatureCache& signature_cache();

// Adds an empty entry for the index unless one with the same canonical path
// exists. A path that cannot be canonicalised is used as given.
void register_signature_cache(const std::filesystem::path& index_path);

// The canonical path of the connection's main file; nothing for an in-memory
// database or a name that is not UTF-8.
std::optional<std::filesystem::path> index_file_path(Connection& conn);

// Every 96-byte signature in photo_vector; rows of another length are skipped.
// Any row error fails the whole load. The vector table's own storage is read
// a chunk of signatures at a time when it has the layout this build knows,
// and row by row through the table otherwise.
Result<SignatureSet> load_signatures(Connection& conn, std::optional<int64_t> data_version);

// Brings a loaded set up to date with the index's embeddings: appends the
// 96-byte signatures of photos above its highest id (raising the highest id
// past skipped rows too), and takes again the signatures of photos embedded
// since it was read or last refreshed, in place of their old ones, because a
// photo whose file changed is embedded again under the same id. A photo
// below the highest id embedded for the first time is appended. Rows deleted
// meanwhile stay until the set is loaded again.
Result<void> refresh_signatures(Connection& conn, SignatureSet& set);

struct EmbeddingRow {
  int64_t photo_id = 0;
  std::vector<uint8_t> codes;  // one int8 per dimension
  double scale = 0;
};
// The next row of a running query whose columns are photo_id, codes, scale;
// nothing at the end.
Result<std::optional<EmbeddingRow>> next_embedding_row(Statement& stmt);

}  // namespace morvel::db
