// Image embeddings for the synthetic library: every photo leans towards one
// of a few dozen topics, so a query about a topic finds its photos first, as
// a query about what photos show does. Stored as the index pass stores them:
// the 96-byte signature, int8 codes with one scale, and embedded_at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "vault/key_slots.h"

namespace morvel::bench {

inline constexpr int kSyntheticTopics = 64;

// Embeds photos 1 to `photos` of the index at `path` in one transaction,
// making the embeddings on every core.
Result<void> add_synthetic_embeddings(const std::filesystem::path& path, const vault::Key32& key, int64_t photos);

// A query's text embedding about `topic`, of unit length.
std::vector<float> synthetic_query(int topic);

}  // namespace morvel::bench
