#include "db/vector.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "db/lib.h"
#include "db/rows.h"

namespace morvel::db {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) return false;
    }
    i += len;
  }
  return true;
}

void append_signature(SignatureSet& set, int64_t id, const std::vector<uint8_t>& bits) {
  set.ids.push_back(id);
  size_t at = set.bits.size();
  set.bits.resize(at + kSignatureWords);
  std::memcpy(set.bits.data() + at, bits.data(), kSignatureBytes);
}

// Calls `f(id, bits)` for every row of a running query whose columns are
// photo_id and bits; the first row that does not read ends it.
template <typename F>
Result<void> each_signature_row(Statement& stmt, F f) {
  return for_each_row(stmt, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(int64_t id, r.int64(0));
    MORVEL_TRY(auto bits, r.blob(1));
    f(id, std::move(bits));
    return {};
  });
}

// sqlite-vec keeps a vec0 table's vectors in chunks of slots. Per chunk, a
// row of photo_vector_chunks holds a validity bitmap (one bit a slot, lowest
// bit first) and the slots' rowids (64-bit integers, native order), and a row
// of photo_vector_vector_chunks00 with the chunk's id holds the slots'
// vectors end to end. Read whole, that is two rows per thousand photos where
// the table itself looks every vector up on its own.
constexpr std::string_view kChunkCapacity = "SELECT coalesce(sum(size), 0) FROM photo_vector_chunks";
constexpr std::string_view kChunks =
    "SELECT c.validity, c.rowids, v.vectors FROM photo_vector_chunks c"
    " JOIN photo_vector_vector_chunks00 v ON v.rowid = c.chunk_id";

// Appends the valid slots of one chunk; false when its blobs do not have
// the layout above.
bool append_chunk(SignatureSet& set, std::span<const uint8_t> validity, std::span<const uint8_t> rowids,
                  std::span<const uint8_t> vectors) {
  const size_t slots = rowids.size() / sizeof(int64_t);
  if (rowids.size() % sizeof(int64_t) != 0 || validity.size() * 8 < slots ||
      vectors.size() != slots * kSignatureBytes)
    return false;
  for (size_t slot = 0; slot < slots; ++slot) {
    if (!(validity[slot / 8] & (1u << (slot % 8)))) continue;
    int64_t id = 0;
    std::memcpy(&id, rowids.data() + slot * sizeof(int64_t), sizeof id);
    set.ids.push_back(id);
    const size_t at = set.bits.size();
    set.bits.resize(at + kSignatureWords);
    std::memcpy(set.bits.data() + at, vectors.data() + slot * kSignatureBytes, kSignatureBytes);
  }
  return true;
}

// The signatures read from the vector table's chunks; false, with nothing
// appended, when the table's storage is not laid out as this build knows
// it (another sqlite-vec, or its tables missing).
Result<bool> load_chunks(Connection& conn, SignatureSet& set) {
  auto capacity = conn.query_int64(kChunkCapacity);
  auto chunks = conn.prepare(kChunks);
  if (!capacity || !chunks) return false;
  const auto slots = static_cast<size_t>(std::max<int64_t>(capacity->value_or(0), 0));
  set.ids.reserve(slots);
  set.bits.reserve(slots * kSignatureWords);
  bool known = true;
  MORVEL_TRY_VOID(for_each_row(*chunks, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(auto validity, r.blob(0));
    MORVEL_TRY(auto rowids, r.blob(1));
    MORVEL_TRY(auto vectors, r.blob(2));
    known = known && append_chunk(set, validity, rowids, vectors);
    return {};
  }));
  if (known) return true;
  set.ids.clear();
  set.bits.clear();
  return false;
}

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

std::shared_ptr<IndexReaders> open_index_readers(const std::filesystem::path& path, size_t count) {
  std::vector<Connection> connections;
  for (size_t i = 0; i < count; ++i) {
    auto opened = open_index_read_only(path);
    if (!opened) break;
    connections.push_back(std::move(*opened));
  }
  if (connections.empty()) return nullptr;
  return std::make_shared<IndexReaders>(std::move(connections));
}

SignatureCache& signature_cache() {
  static SignatureCache cache;
  return cache;
}

void register_signature_cache(const std::filesystem::path& index_path) {
  auto path = canonical_or_given(index_path);
  SignatureCache& cache = signature_cache();
  std::lock_guard lock(cache.mutex);
  for (const auto& entry : cache.entries)
    if (entry.path == path) return;
  cache.entries.push_back({path, nullptr, nullptr});
}

std::optional<std::filesystem::path> index_file_path(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (!name || !*name || !valid_utf8(name)) return std::nullopt;
  return canonical_or_given(name);
}

Result<SignatureSet> load_signatures(Connection& conn, std::optional<int64_t> data_version) {
  SignatureSet set;
  set.embedded_since = unix_now();
  set.data_version = data_version;
  // One statement either way, so the set is one moment of the index.
  MORVEL_TRY(bool chunked, load_chunks(conn, set));
  if (!chunked) {
    MORVEL_TRY(auto stmt, conn.prepare("SELECT photo_id, bits FROM photo_vector"));
    MORVEL_TRY_VOID(each_signature_row(stmt, [&](int64_t id, std::vector<uint8_t> bits) {
      if (bits.size() == kSignatureBytes) append_signature(set, id, bits);
    }));
  }
  set.max_id = set.ids.empty() ? 0 : *std::max_element(set.ids.begin(), set.ids.end());
  set.loaded_at = set.last_used = std::chrono::steady_clock::now();
  return set;
}

Result<void> refresh_signatures(Connection& conn, SignatureSet& set) {
  const int64_t since = unix_now();
  const int64_t known_max = set.max_id;
  MORVEL_TRY(auto added, conn.prepare("SELECT photo_id, bits FROM photo_embedding WHERE photo_id > ?1 ORDER BY photo_id"));
  added.bind(1, known_max);
  MORVEL_TRY_VOID(each_signature_row(added, [&](int64_t id, std::vector<uint8_t> bits) {
    if (bits.size() == kSignatureBytes) append_signature(set, id, bits);
    set.max_id = std::max(set.max_id, id);
  }));
  // The photo table is far narrower than the embeddings, so it drives.
  MORVEL_TRY(auto again, conn.prepare("SELECT e.photo_id, e.bits FROM photo p CROSS JOIN photo_embedding e"
                                      " ON e.photo_id = p.id WHERE p.embedded_at >= ?1 AND p.id <= ?2"));
  again.bind(1, set.embedded_since).bind(2, known_max);
  std::unordered_map<int64_t, std::vector<uint8_t>> changed;
  MORVEL_TRY_VOID(each_signature_row(again, [&](int64_t id, std::vector<uint8_t> bits) {
    if (bits.size() == kSignatureBytes) changed.emplace(id, std::move(bits));
  }));
  const size_t held = std::min(set.ids.size(), set.bits.size() / kSignatureWords);
  for (size_t i = 0; i < held && !changed.empty(); ++i) {
    auto it = changed.find(set.ids[i]);
    if (it == changed.end()) continue;
    std::memcpy(set.bits.data() + i * kSignatureWords, it->second.data(), kSignatureBytes);
    changed.erase(it);
  }
  for (const auto& [id, bits] : changed) append_signature(set, id, bits);
  set.embedded_since = since;
  return {};
}

Result<std::optional<EmbeddingRow>> next_embedding_row(Statement& stmt) {
  return first_row(stmt, [](const Row& r) -> Result<EmbeddingRow> {
    EmbeddingRow e;
    MORVEL_TRY(e.photo_id, r.int64(0));
    MORVEL_TRY(e.codes, r.blob(1));
    MORVEL_TRY(e.scale, r.real(2));
    return e;
  });
}

}  // namespace morvel::db
