// The text side of the image and text model: the tokenizer, the words of its
// vocabulary that spelling correction compares a query's words against, and
// the session that turns a query into the 768 values photos are compared
// with.
//
//   std::shared_ptr<TextTower> tower = load_text_tower(models);   // null: no content search
//   MORVEL_TRY(std::vector<float> q, embed_query(*tower, "sunset over water"));
//   tower->token_id("\u2581beach");   // 7
//
// A tower is shared read-only by the searches that hold its slot's lock; its
// session runs one query at a time behind a lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "search/tokenizer.h"

namespace morvel::search {

// The mark the tokenizer puts before a token that starts a word.
inline constexpr std::string_view kWordStart = "\u2581";
// File names in the models folder.
inline constexpr std::string_view kTextModel = "siglip2-b32-256-text-int8.onnx";
inline constexpr std::string_view kTokenizerFile = "siglip2-tokenizer.json";
// The folder of the cache folder that holds the text model's optimised copy.
inline constexpr std::string_view kDerivedModelsFolder = "derived-models";
// The model reads exactly this many token ids: longer queries end with the
// truncation mark, shorter ones are padded.
inline constexpr size_t kQueryIds = 64;
inline constexpr int64_t kTruncatedId = 1;
inline constexpr int64_t kPaddingId = 0;

// A whole word of the vocabulary; smaller token ids (more frequent words)
// weigh more.
struct KnownWord {
  std::string word;
  uint64_t weight = 0;

  bool operator==(const KnownWord&) const = default;
};

// Token text to token id, added tokens included.
using TokenIds = tokenizer::Vocabulary;

struct QuerySession;

struct TextTower {
  // The vocabulary of a tower made without a tokenizer (spelling only).
  TokenIds token_ids;
  std::vector<KnownWord> known_words;  // in no particular order
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<QuerySession> session;  // null: the tower cannot embed

  // The id of one token text, or none when the vocabulary lacks it.
  std::optional<uint32_t> token_id(std::string_view token) const;
};

// Every token made of the word-start mark and at least three lower-case
// letters gives its word, weighing the vocabulary's size minus its id.
std::vector<KnownWord> known_words_from(const TokenIds& vocabulary);

// A tower holding only its vocabulary and the words drawn from it: it
// answers spelling questions and embeds nothing.
TextTower text_tower_from_vocabulary(TokenIds vocabulary);

// The tower of the models folder: null and silent when the model or the
// tokenizer is not a regular file or the inference runtime is not
// available; null after ERROR "the text tower would not load" {error} when
// the tokenizer ("loading tokenizer {path}: …") or the model ("loading model
// {path}: …") does not load. The session runs on the runtime's own threads.
//
// With a `derived` folder (private to the agent) the model is loaded from
// its optimised copy there, kept and renewed as search/derived_model.h
// tells: a load without a fit copy comes from the model as it would without
// the folder and leaves the copy to be made after it; later loads map the
// copy in milliseconds. Without a folder the model is loaded as it is.
std::shared_ptr<TextTower> load_text_tower(const std::filesystem::path& models,
                                           const std::filesystem::path& derived = {});

// The query's embedding: 768 values of unit length (unless the model gave
// all but zeros). The text is lower-cased (final sigma included), encoded,
// and cut or padded to exactly 64 ids. Errors: "nothing to search for",
// "tokenizing the query: …", "building the query tensor: …", the runtime's
// own, "reading pooler_output: …", "text tower returned {n} dimensions,
// expected 768".
Result<std::vector<float>> embed_query(const TextTower& tower, std::string_view text);

// The text's ids made exactly 64 long: the first 64 with the last set to
// the truncation mark, or padded with the padding id.
std::vector<int64_t> query_ids(std::span<const uint32_t> ids);

}  // namespace morvel::search
