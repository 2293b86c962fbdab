// The content list of a search: the photos whose image embeddings best match
// the query's text embedding.
//
//   auto embedding = embed_query(tower, query.text);          // 768 floats, or an error
//   fuse_list(map, content_list(conn, embedding, filter, wanted), MatchReason::Content, w);
//
// Every photo's 768-bit signature is held in memory per index file (the
// signature cache); a search loads the set when it is missing and brings it
// up to date when the index changed, shortlists the k nearest signatures by
// Hamming distance, reads back only those photos' int8 codes (with the
// filter's conditions), and reranks them by the dot product with the query.
// Without a file path for the index, or without its cache entry, the
// vector index in the file gives the shortlist instead.
//
// The read-back costs a page of the encrypted index per photo, so it is
// spread over the searching thread and a few spare read-only connections
// kept beside the signatures (and let go with them), one thread each; the
// same threads share the scan of a large set. A search has them to itself
// or, while another uses them, works alone.
//
// The cache lock is held from the look-up through the scan and released
// before the read-back; the connection is the searching thread's own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "db/photos.h"
#include "db/sqlite.h"
#include "db/vector.h"

namespace morvel::search {

// The values of a query's text embedding.
inline constexpr size_t kEmbeddingValues = 768;

// How many photos the signatures shortlist: 12 × wanted, at least 200.
uint64_t content_shortlist_size(uint64_t wanted);

// Opens the spare connections the read-back spreads over beside the entry's
// set, unless it has them or no set: as many as the processors less two, at
// most seven. The caller holds the cache lock.
void open_content_readers(db::SignatureCacheEntry& entry);

// The content list, best first: at most `wanted` photos passing the filter,
// each scoring at least the larger of (best score − 0.05) and 0.07. Fails
// with the first database error.
Result<std::vector<int64_t>> content_candidates(db::Connection& conn, std::span<const float> query,
                                                const db::PhotoFilter& filter, uint64_t wanted);

// The content list of a query whose embedding may have failed. Any failure,
// of the embedding or of the list, is logged as WARN "the query could not be
// embedded" and gives an empty list, so the search goes on with its other
// lists.
std::vector<int64_t> content_list(db::Connection& conn, const Result<std::vector<float>>& embedding,
                                  const db::PhotoFilter& filter, uint64_t wanted);

}  // namespace morvel::search
