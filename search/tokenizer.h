// The tokenizer of the text model, read from its tokenizer.json file: it
// turns a query into the token ids the model takes, and answers which tokens
// its vocabulary holds.
//
//   MORVEL_TRY(Tokenizer tok, Tokenizer::load(models / "siglip2-tokenizer.json"));
//   MORVEL_TRY(auto ids, tok.encode(tok.prefix_for_ids(text, 64)));
//   tok.token_id("\u2581beach");   // the id, or none
//
// It carries out what such files define for a SentencePiece-style BPE model:
// added tokens split out first, normalisers (Replace, Prepend, Lowercase,
// NFC, NFKC, Sequence), pre-tokenisers (Split, Metaspace, Sequence), the BPE
// model with byte fallback and unknown tokens, a template that adds special
// tokens, and truncation and padding. A file asking for anything else fails
// to load, naming what it asked for.
//
// A loaded tokenizer is read-only: any number of threads may use it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "search/bpe.h"

namespace morvel::search {

using tokenizer::Vocabulary;

class Tokenizer {
 public:
  // Fails with "loading tokenizer {path}: " and what was wrong.
  static Result<Tokenizer> load(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of one text as a single sequence, special tokens added, then
  // truncated and padded as the file sets. Fails when the text is not UTF-8
  // or the file's rules cannot encode it.
  Result<std::vector<uint32_t>> encode(std::string_view text) const;

  // Token text to id, added tokens included.
  const Vocabulary& vocabulary() const;
  // The id of one token text, added tokens included.
  std::optional<uint32_t> token_id(std::string_view token) const;

  // The start of `text` whose encoding begins with the same `ids` ids as the
  // whole text's: twice `ids` times the longest token's characters, cut at a
  // character boundary; the whole text when it is shorter. Each id stands
  // for at most the longest token's characters (a fused run of unknown
  // characters aside, which a byte-fallback model never makes), so a text of
  // any length costs no more to encode than this when only its first `ids`
  // ids are used.
  std::string_view prefix_for_ids(std::string_view text, size_t ids) const;

 private:
  struct Model;
  explicit Tokenizer(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

}  // namespace morvel::search
