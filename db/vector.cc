#include "db/vector.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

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
  cache.entries.push_back({path, nullptr});
}

std::optional<std::filesystem::path> index_file_path(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (!name || !*name || !valid_utf8(name)) return std::nullopt;
  return canonical_or_given(name);
}

Result<SignatureSet> load_signatures(Connection& conn, std::optional<int64_t> data_version) {
  SignatureSet set;
  set.embedded_since = unix_now();
  MORVEL_TRY(auto stmt, conn.prepare("SELECT photo_id, bits FROM photo_vector"));
  set.data_version = data_version;
  MORVEL_TRY_VOID(each_signature_row(stmt, [&](int64_t id, std::vector<uint8_t> bits) {
    if (bits.size() == kSignatureBytes) append_signature(set, id, bits);
  }));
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
