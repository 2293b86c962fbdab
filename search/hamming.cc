#include "search/hamming.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace morvel::search {
namespace {

constexpr size_t kMaxDistance = db::kSignatureBytes * 8;

// The x86-64 baseline has no population-count instruction; the loader picks
// the clone built with it on processors that have one.
#if defined(__x86_64__) && defined(__GNUC__)
#define MORVEL_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define MORVEL_POPCOUNT_CLONES
#endif

using Counts = std::array<uint32_t, kMaxDistance + 1>;

// Below this many signatures a member's share costs less to scan than to
// hand out.
constexpr size_t kLeastPerMember = 65536;

// Every photo's distance, and how many photos lie at each distance.
MORVEL_POPCOUNT_CLONES
void distances(const uint64_t* words, size_t n, const uint64_t* query, uint16_t* out, Counts& count) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* w = words + i * db::kSignatureWords;
    unsigned d = 0;
    for (size_t j = 0; j < db::kSignatureWords; ++j) d += static_cast<unsigned>(__builtin_popcountll(w[j] ^ query[j]));
    out[i] = static_cast<uint16_t>(d);
    ++count[d];
  }
}

}  // namespace

std::vector<uint8_t> signature_of(std::span<const float> embedding) {
  std::vector<uint8_t> bytes((embedding.size() + 7) / 8);
  for (size_t i = 0; i < embedding.size(); ++i)
    if (embedding[i] > 0) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return bytes;
}

SignatureWords signature_words(std::span<const uint8_t, db::kSignatureBytes> bytes) {
  SignatureWords words;
  std::memcpy(words.data(), bytes.data(), db::kSignatureBytes);
  return words;
}

namespace {

struct Near {
  uint16_t distance;
  int64_t id;
  bool operator<(const Near& o) const { return distance != o.distance ? distance < o.distance : id < o.id; }
};

// The k photos of these with the smallest (distance, id), in that order.
std::vector<Near> nearest(std::span<const int64_t> ids, const uint64_t* words, const SignatureWords& query, size_t k) {
  const size_t n = ids.size();
  // Written in full before it is read, so left uninitialised.
  const auto distance = std::make_unique_for_overwrite<uint16_t[]>(n);
  Counts count{};
  distances(words, n, query.data(), distance.get(), count);

  // The distance below which every photo is kept, and how many photos at
  // that distance are kept besides: the k-th smallest distance found by
  // counting, so only the kept photos are ever sorted.
  uint16_t cut = static_cast<uint16_t>(kMaxDistance);
  size_t at_cut = n;
  if (k < n) {
    size_t below = 0;
    cut = 0;
    while (below + count[cut] < k) below += count[cut++];
    at_cut = k - below;
  }
  std::vector<Near> kept, tied;
  kept.reserve(std::min(k, n));
  for (size_t i = 0; i < n; ++i) {
    if (distance[i] < cut) kept.push_back({distance[i], ids[i]});
    else if (distance[i] == cut) tied.push_back({distance[i], ids[i]});
  }
  // Of the photos at the cut, those with the lowest ids.
  if (tied.size() > at_cut) {
    std::nth_element(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(at_cut), tied.end());
    tied.resize(at_cut);
  }
  kept.insert(kept.end(), tied.begin(), tied.end());
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

std::vector<int64_t> hamming_shortlist(std::span<const int64_t> ids, std::span<const uint64_t> words,
                                       const SignatureWords& query, size_t k, WorkTeam* team) {
  const size_t n = std::min(ids.size(), words.size() / db::kSignatureWords);
  const size_t parts = team ? std::clamp<size_t>(n / kLeastPerMember, 1, team->size()) : 1;
  std::vector<Near> kept;
  if (parts == 1) {
    kept = nearest(ids.first(n), words.data(), query, k);
  } else {
    // Every member keeps the k nearest of its share; the k nearest of all
    // are among them, and the same order picks them.
    std::vector<std::vector<Near>> shares(parts);
    team->run([&](size_t member) {
      if (member >= parts) return;
      const size_t from = n * member / parts, to = n * (member + 1) / parts;
      shares[member] = nearest(ids.subspan(from, to - from), words.data() + from * db::kSignatureWords, query, k);
    });
    for (const auto& share : shares) kept.insert(kept.end(), share.begin(), share.end());
    if (kept.size() > k) {
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end());
      kept.resize(k);
    }
    std::sort(kept.begin(), kept.end());
  }
  std::vector<int64_t> out;
  out.reserve(kept.size());
  for (const Near& near : kept) out.push_back(near.id);
  return out;
}

}  // namespace morvel::search
