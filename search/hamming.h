// The in-memory shortlist of a content search: the photos whose 768-bit
// signatures lie nearest the query's by Hamming distance.
//
//   std::vector<int64_t> near = hamming_shortlist(set.ids, set.bits, query, 1440);
//
// The scan runs twelve XORs and population counts per photo, with the
// processor's own population-count instruction where it has one (chosen when
// the program starts), then keeps the k nearest by counting distances rather
// than sorting every photo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/work_team.h"
#include "db/vector.h"

namespace morvel::search {

using SignatureWords = std::array<uint64_t, db::kSignatureWords>;

// The signature of an embedding, ceil(n / 8) bytes for n values: bit i set
// when value i is above 0, in byte i / 8 counted from the least significant
// bit, as photos' signatures are stored.
std::vector<uint8_t> signature_of(std::span<const float> embedding);

// A stored 96-byte signature as the words the signature set holds.
SignatureWords signature_words(std::span<const uint8_t, db::kSignatureBytes> bytes);

// The k photos with the smallest (distance, id), both ascending, in that
// order; every photo, so ordered, when there are no more than k. `words`
// holds kSignatureWords per id; only ids with all their words count. With
// a team, a large set is scanned by every member at once, a share each;
// the caller has the team to itself meanwhile.
std::vector<int64_t> hamming_shortlist(std::span<const int64_t> ids, std::span<const uint64_t> words,
                                       const SignatureWords& query, size_t k, WorkTeam* team = nullptr);

}  // namespace morvel::search
