#include "search/content.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "db/space.h"
#include "db/vector.h"
#include "search/hamming.h"
#include "search/list_sql.h"

namespace morvel::search {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kShortlistPerWanted = 12;
constexpr uint64_t kLeastShortlist = 200;
// A set whose photo count disagrees with the index is read again whole, but
// at most this often: deletions are dropped at the read-back meanwhile.
constexpr auto kReloadAfter = std::chrono::seconds(60);
constexpr float kBelowBest = 0.05f;
constexpr float kLeastScore = 0.07f;
// The most neighbours sqlite-vec's nearest-neighbour query returns; it
// refuses a larger k outright.
constexpr uint64_t kVectorIndexMaxK = 4096;

constexpr std::string_view kReadBack =
    "SELECT e.photo_id, e.codes, e.scale\n"
    "           FROM photo_embedding e\n"
    "           JOIN photo p ON p.id = e.photo_id\n"
    "          WHERE e.photo_id IN (SELECT value FROM json_each(?1))";
// Without a filter the photo rows add nothing but a second page read for
// every shortlisted photo: deleting a photo deletes its embedding with it.
constexpr std::string_view kReadBackUnfiltered =
    "SELECT e.photo_id, e.codes, e.scale\n"
    "           FROM photo_embedding e\n"
    "          WHERE e.photo_id IN (SELECT value FROM json_each(?1))";

// The read-back is spread over the searching thread and up to this many
// spare connections, each reading an equal run of the shortlist's ids, but
// only while every part still has this many photos to read. It is a few
// milliseconds of decrypting pages that the user waits for, worth every
// core but the one the rest of the agent may be using.
constexpr size_t kMostReaders = 7;
constexpr size_t kLeastPerPart = 128;

std::string vector_shortlist_sql(std::string_view clauses) {
  return "WITH near AS (\n"
         "             SELECT photo_id, distance\n"
         "               FROM photo_vector\n"
         "              WHERE bits MATCH vec_bit(?1) AND k = ?2\n"
         "         )\n"
         "         SELECT n.photo_id, e.codes, e.scale\n"
         "           FROM near n\n"
         "           JOIN photo_embedding e ON e.photo_id = n.photo_id\n"
         "           JOIN photo p ON p.id = n.photo_id\n"
         "          WHERE 1 = 1" +
         std::string(clauses) +
         "\n"
         "          ORDER BY n.distance";
}

// Loads the entry's set when it has none, or brings it up to date when the
// index changed since a search last looked. The caller holds the cache lock.
Result<void> bring_up_to_date(db::Connection& conn, db::SignatureCacheEntry& entry) {
  MORVEL_TRY(int64_t version, db::pragma_integer(conn, "data_version"));
  const auto now = Clock::now();
  if (!entry.set) {
    MORVEL_TRY(db::SignatureSet set, db::load_signatures(conn, version));
    entry.set = std::make_shared<db::SignatureSet>(std::move(set));
  } else if (entry.set->data_version != version) {
    MORVEL_TRY_VOID(db::refresh_signatures(conn, *entry.set));
    // Counting every embedding takes a while on a large library, and only
    // a set loaded a minute ago or more may be read again: counted then only.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.set->loaded_at) >= kReloadAfter) {
      MORVEL_TRY(auto stored, conn.query_int64("SELECT count(*) FROM photo_embedding"));
      if (stored.value_or(0) != static_cast<int64_t>(entry.set->ids.size())) {
        MORVEL_TRY(db::SignatureSet set, db::load_signatures(conn, version));
        entry.set = std::make_shared<db::SignatureSet>(std::move(set));
      }
    }
    entry.set->data_version = version;
  }
  entry.set->last_used = now;
  return {};
}

// The shortlist from the signatures in memory, and the spare connections
// kept beside them while this search has them to itself (none when they
// would not open or another search has them).
struct MemoryShortlist {
  std::vector<int64_t> ids;
  std::shared_ptr<db::IndexReaders> readers;
  std::unique_lock<std::mutex> busy;  // on readers->busy; released before them
};

// The shortlist from the signatures in memory, or none when this index has
// no file or no cache entry.
Result<std::optional<MemoryShortlist>> memory_shortlist(db::Connection& conn, std::span<const uint8_t> signature,
                                                        uint64_t k) {
  const auto path = db::index_file_path(conn);
  if (!path || signature.size() != db::kSignatureBytes) return std::optional<MemoryShortlist>();
  const SignatureWords query = signature_words(signature.first<db::kSignatureBytes>());
  db::SignatureCache& cache = db::signature_cache();
  std::lock_guard lock(cache.mutex);
  auto entry = std::find_if(cache.entries.begin(), cache.entries.end(),
                            [&](const db::SignatureCacheEntry& e) { return e.path == *path; });
  if (entry == cache.entries.end()) return std::optional<MemoryShortlist>();
  MORVEL_TRY_VOID(bring_up_to_date(conn, *entry));
  open_content_readers(*entry);
  MemoryShortlist out;
  if (entry->readers) {
    out.busy = std::unique_lock(entry->readers->busy, std::try_to_lock);
    if (out.busy.owns_lock()) out.readers = entry->readers;
  }
  const db::SignatureSet& set = *entry->set;
  out.ids = hamming_shortlist(set.ids, set.bits, query, static_cast<size_t>(std::min<uint64_t>(k, SIZE_MAX)),
                              out.readers ? &out.readers->team : nullptr);
  return std::optional<MemoryShortlist>(std::move(out));
}

// The rows of the given ids that pass the filter, in the order they come.
Result<std::vector<db::EmbeddingRow>> read_codes(db::Connection& conn, std::span<const int64_t> ids,
                                                 const db::FilterSql& f) {
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  list += "]";
  auto prepared = conn.prepare(f.text.empty() ? std::string(kReadBackUnfiltered) : std::string(kReadBack) + f.text);
  if (!prepared) return fail_with(std::move(prepared.error()), "preparing the shortlist read back");
  SqlBinder(*prepared).value(list).values(f.values);
  std::vector<db::EmbeddingRow> rows;
  for (;;) {
    MORVEL_TRY(auto row, db::next_embedding_row(*prepared));
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The same rows read by the searching thread and the spare connections
// (which it has to itself) at once, each taking an equal run of the ids in
// id order; the searching thread alone without spare connections or for a
// short shortlist. A failure of any part fails the whole.
Result<std::vector<db::EmbeddingRow>> read_codes_spread(db::Connection& conn, std::vector<int64_t> ids,
                                                        const db::FilterSql& f, db::IndexReaders* readers) {
  const size_t parts = readers ? std::min(readers->size() + 1, std::max<size_t>(ids.size() / kLeastPerPart, 1)) : 1;
  if (parts == 1) return read_codes(conn, ids, f);
  std::sort(ids.begin(), ids.end());
  std::vector<Result<std::vector<db::EmbeddingRow>>> read(parts);
  readers->team.run([&](size_t part) {
    if (part >= parts) return;
    db::Connection& on = part == 0 ? conn : readers->connections[part - 1];
    const size_t from = ids.size() * part / parts, to = ids.size() * (part + 1) / parts;
    read[part] = read_codes(on, std::span(ids).subspan(from, to - from), f);
  });
  std::vector<db::EmbeddingRow> rows;
  rows.reserve(ids.size());
  for (auto& got : read) {
    if (!got) return fail(std::move(got.error()));
    std::move(got->begin(), got->end(), std::back_inserter(rows));
  }
  return rows;
}

// The shortlisted photos' codes that pass the filter, in shortlist order.
Result<std::vector<db::EmbeddingRow>> read_back(db::Connection& conn, const std::vector<int64_t>& shortlist,
                                                const db::FilterSql& f, db::IndexReaders* readers) {
  MORVEL_TRY(std::vector<db::EmbeddingRow> rows, read_codes_spread(conn, shortlist, f, readers));
  std::unordered_map<int64_t, size_t> rank;
  rank.reserve(shortlist.size());
  for (size_t i = 0; i < shortlist.size(); ++i) rank.emplace(shortlist[i], i);
  std::stable_sort(rows.begin(), rows.end(), [&](const db::EmbeddingRow& a, const db::EmbeddingRow& b) {
    return rank.at(a.photo_id) < rank.at(b.photo_id);
  });
  return rows;
}

Result<std::vector<db::EmbeddingRow>> vector_shortlist(db::Connection& conn, const std::vector<uint8_t>& signature,
                                                       uint64_t k, const db::FilterSql& f) {
  auto prepared = conn.prepare(vector_shortlist_sql(f.text));
  if (!prepared) return fail_with(std::move(prepared.error()), "preparing the vector shortlist");
  SqlBinder(*prepared).value(signature).count(std::min(k, kVectorIndexMaxK)).values(f.values);
  std::vector<db::EmbeddingRow> rows;
  for (;;) {
    auto row = db::next_embedding_row(*prepared);
    if (!row) return fail_with(std::move(row.error()), "running the vector shortlist");
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  return rows;
}

// The dot product of the query with the photo's codes times its scale, in
// 32-bit floats in component order.
float rerank_score(std::span<const float> query, const db::EmbeddingRow& row) {
  const auto scale = static_cast<float>(row.scale);
  const size_t n = std::min({kEmbeddingValues, row.codes.size(), query.size()});
  float score = 0;
  for (size_t i = 0; i < n; ++i)
    score += query[i] * (scale * static_cast<float>(static_cast<int8_t>(row.codes[i])));
  return score;
}

}  // namespace

void open_content_readers(db::SignatureCacheEntry& entry) {
  if (entry.readers || !entry.set) return;
  const size_t processors = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  const size_t wanted = std::min(kMostReaders, processors > 2 ? processors - 2 : 0);
  if (wanted > 0) entry.readers = db::open_index_readers(entry.path, wanted);
}

uint64_t content_shortlist_size(uint64_t wanted) {
  const uint64_t k = wanted > std::numeric_limits<uint64_t>::max() / kShortlistPerWanted
                         ? std::numeric_limits<uint64_t>::max()
                         : wanted * kShortlistPerWanted;
  return std::max(k, kLeastShortlist);
}

Result<std::vector<int64_t>> content_candidates(db::Connection& conn, std::span<const float> query,
                                                const db::PhotoFilter& filter, uint64_t wanted) {
  const std::vector<uint8_t> signature = signature_of(query);
  const uint64_t k = content_shortlist_size(wanted);
  const db::FilterSql f = db::filter_clauses(filter);
  std::vector<db::EmbeddingRow> rows;
  MORVEL_TRY(auto shortlist, memory_shortlist(conn, signature, k));
  if (shortlist) {
    if (shortlist->ids.empty()) return std::vector<int64_t>();
    MORVEL_TRY(rows, read_back(conn, shortlist->ids, f, shortlist->readers.get()));
  } else {
    MORVEL_TRY(rows, vector_shortlist(conn, signature, k, f));
  }

  struct Scored {
    int64_t id;
    float score;
  };
  std::vector<Scored> scored;
  scored.reserve(rows.size());
  for (const db::EmbeddingRow& row : rows) {
    const float score = rerank_score(query, row);
    // A score that is no number ranks below every other and passes no threshold.
    scored.push_back({row.photo_id, std::isnan(score) ? -std::numeric_limits<float>::infinity() : score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<int64_t> ids;
  if (scored.empty()) return ids;
  const float threshold = std::max(scored.front().score - kBelowBest, kLeastScore);
  const size_t considered = static_cast<size_t>(std::min<uint64_t>(wanted, scored.size()));
  for (size_t i = 0; i < considered; ++i)
    if (scored[i].score >= threshold) ids.push_back(scored[i].id);
  return ids;
}

std::vector<int64_t> content_list(db::Connection& conn, const Result<std::vector<float>>& embedding,
                                  const db::PhotoFilter& filter, uint64_t wanted) {
  const Error* failure = embedding ? nullptr : &embedding.error();
  Result<std::vector<int64_t>> list;
  if (embedding) {
    list = content_candidates(conn, *embedding, filter, wanted);
    if (list) return std::move(*list);
    failure = &list.error();
  }
  log_event(LogLevel::Warn, "morvel_search", "the query could not be embedded", {field_error("error", *failure)});
  return {};
}

}  // namespace morvel::search
