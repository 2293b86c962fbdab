#include "search/text_tower.h"

#include <unicode/uchar.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "core/parallel.h"
#include "core/utf8.h"
#include "db/names.h"
#include "platform/onnx_runtime.h"
#include "scan/embed.h"
#include "scan/models.h"
#include "scan/runtime.h"
#include "search/derived_model.h"
#include "search/tokenizer_definition.h"

namespace morvel::search {

namespace fs = std::filesystem;
namespace onnx = platform::onnx;

struct QuerySession {
  explicit QuerySession(onnx::Session s) : session(std::move(s)) {}
  std::mutex lock;
  onnx::Session session;
};

namespace {

constexpr size_t kValues = scan::kEmbeddingSize;
// The tokenizer file is held to the ids the model reads.
static_assert(tokenizer::kLongestEncoding == kQueryIds);

// The tokenizer and the words of its vocabulary.
struct TokenizerPart {
  Tokenizer tokenizer;
  std::vector<KnownWord> known_words;
};

Result<TokenizerPart> open_tokenizer(const fs::path& path) {
  MORVEL_TRY(Tokenizer tokenizer, Tokenizer::load(path));
  std::vector<KnownWord> words = known_words_from(tokenizer.vocabulary());
  return TokenizerPart{std::move(tokenizer), std::move(words)};
}

// The model's session on the runtime's own threads at ordinary priority, as
// `scan::open_model_session` makes one without the indexing's thread
// manager: queries come one at a time from the request loop.
Result<onnx::Session> open_query_session(const fs::path& model, const fs::path& derived) {
  const onnx::SessionSettings settings{.role = "model"};
  if (derived.empty()) return onnx::Session::open(model, settings);
  return open_with_optimised_copy(model, derived, settings);
}

Result<std::shared_ptr<TextTower>> open_tower(const fs::path& model, const fs::path& tokenizer_path,
                                              const fs::path& derived) {
  // The first search after a quiet spell waits for both, and neither needs
  // the other: the tokenizer is read on a thread of its own meanwhile. A
  // tokenizer that fails is the tower's error before the model's.
  std::optional<Result<TokenizerPart>> tokenizer;
  std::optional<Result<onnx::Session>> session;
  run_in_parallel(2, "text-tower", [&](size_t part) {
    if (part == 0) session = open_query_session(model, derived);
    else tokenizer = open_tokenizer(tokenizer_path);
  });
  if (!*tokenizer) return fail(std::move(tokenizer->error()));
  if (!*session) return fail(std::move(session->error()));
  auto tower = std::make_shared<TextTower>();
  tower->known_words = std::move((*tokenizer)->known_words);
  tower->tokenizer = std::make_shared<const Tokenizer>(std::move((*tokenizer)->tokenizer));
  tower->session = std::make_shared<QuerySession>(std::move(**session));
  return tower;
}

}  // namespace

std::optional<uint32_t> TextTower::token_id(std::string_view token) const {
  if (tokenizer) return tokenizer->token_id(token);
  return token_ids.find(token);
}

std::vector<KnownWord> known_words_from(const TokenIds& vocabulary) {
  std::vector<KnownWord> words;
  for (const auto& [token, id] : vocabulary) {
    if (!token.starts_with(kWordStart)) continue;
    const std::string_view word = std::string_view(token).substr(kWordStart.size());
    size_t letters = 0;
    bool lower = true;
    for (size_t at = 0; at < word.size() && lower; ++letters) {
      const Utf8Char c = decode_utf8_at(word, at);
      lower = c.valid && u_islower(static_cast<UChar32>(c.code_point));
      at += c.length;
    }
    if (!lower || letters < 3) continue;
    // Ids past the vocabulary's size only come from added tokens; they weigh nothing.
    const uint64_t size = vocabulary.size();
    words.push_back({std::string(word), id < size ? size - id : 0});
  }
  return words;
}

TextTower text_tower_from_vocabulary(TokenIds vocabulary) {
  TextTower tower;
  tower.known_words = known_words_from(vocabulary);
  tower.token_ids = std::move(vocabulary);
  return tower;
}

std::shared_ptr<TextTower> load_text_tower(const fs::path& models, const fs::path& derived) {
  const std::optional<fs::path> model = scan::existing_model_path(models, kTextModel);
  const std::optional<fs::path> tokenizer = scan::existing_model_path(models, kTokenizerFile);
  if (!model || !tokenizer) return nullptr;
  if (!scan::init_inference_runtime()) return nullptr;
  Result<std::shared_ptr<TextTower>> tower = open_tower(*model, *tokenizer, derived);
  if (!tower) {
    log_event(LogLevel::Error, "morvel_agent", "the text tower would not load", {field_error("error", tower.error())});
    return nullptr;
  }
  return std::move(*tower);
}

std::vector<int64_t> query_ids(std::span<const uint32_t> ids) {
  std::vector<int64_t> out(kQueryIds, kPaddingId);
  for (size_t i = 0; i < std::min(ids.size(), kQueryIds); ++i) out[i] = ids[i];
  if (ids.size() > kQueryIds) out.back() = kTruncatedId;
  return out;
}

Result<std::vector<float>> embed_query(const TextTower& tower, std::string_view text) {
  if (trim_unicode_space(text).empty()) return fail("nothing to search for");
  if (!tower.tokenizer || !tower.session) return fail("the text tower has no model");
  const std::string lowered = db::lower_case(text);
  // Only the first 64 ids reach the model, so a query of megabytes is
  // encoded no further than those need.
  Result<std::vector<uint32_t>> encoded = tower.tokenizer->encode(tower.tokenizer->prefix_for_ids(lowered, kQueryIds));
  if (!encoded) return fail_with(std::move(encoded.error()), "tokenizing the query");
  std::vector<int64_t> ids = query_ids(*encoded);

  std::vector<float> values;
  {
    std::lock_guard lock(tower.session->lock);
    Result<onnx::Value> input = onnx::Value::tensor(ids, {1, static_cast<int64_t>(kQueryIds)});
    if (!input) return fail_with(std::move(input.error()), "building the query tensor");
    MORVEL_TRY(std::vector<onnx::Value> outputs, tower.session->session.run({"input_ids"}, {input->get()}, {"pooler_output"}));
    Result<std::span<const float>> out = outputs[0].floats();
    if (!out) return fail_with(std::move(out.error()), "reading pooler_output");
    if (out->size() != kValues)
      return fail("text tower returned " + std::to_string(out->size()) + " dimensions, expected " + std::to_string(kValues));
    values.assign(out->begin(), out->end());
  }
  scan::normalise(values);
  return values;
}

}  // namespace morvel::search
