/*
 * Builds the tokenizer's Model from the definition that read_tokenizer_file returns, and encodes
 * text in a fixed order. Added tokens are first matched in the raw text. The rest is normalised
 * and searched for normalised added tokens, and what lies between is pre-tokenised into words and
 * run through BPE. The ids are then truncated, wrapped in the template's special tokens and
 * padded. Model sits behind a unique_ptr, so Tokenizer can be moved while its parts stay in this
 * file. Nothing changes Model after build, and longest_token_chars, found during build, is the
 * bound that prefix_for_ids uses.
 */
#include "search/tokenizer.h"

#include <algorithm>

#include "core/utf8.h"
#include "search/tokenizer_definition.h"
#include "search/tokenizer_text.h"

namespace morvel::search {

using namespace tokenizer;

struct Tokenizer::Model {
  Vocabulary vocabulary;  // the model's entries and the added tokens
  TextSet added_only;     // added tokens the model's own vocabulary lacks
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  std::optional<AddedTokenMatcher> raw_tokens;         // matched in the text as given
  std::optional<AddedTokenMatcher> normalized_tokens;  // matched in the normalised text
  std::optional<Bpe> bpe;
  std::optional<TemplateDefinition> post_processor;
  std::optional<TruncationDefinition> truncation;
  std::optional<PaddingDefinition> padding;
  // Starts at 1, so prefix_for_ids never computes a limit of zero characters, even for an empty
  // vocabulary.
  size_t longest_token_chars = 1;

  Result<void> build(TokenizerDefinition& def);
  Result<void> encode_words(std::string_view text, std::vector<uint32_t>& ids) const;
  size_t special_count() const;
  Result<void> truncate(std::vector<uint32_t>& ids) const;
  void add_special_tokens(std::vector<uint32_t>& ids) const;
  void pad(std::vector<uint32_t>& ids) const;
};

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per character in
// valid UTF-8. For example, "naïve" is 6 bytes and 5 characters.
size_t char_count(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// Moves the vocabulary and lists out of `def`, so each definition builds only one model.
Result<void> Tokenizer::Model::build(TokenizerDefinition& def) {
  vocabulary = std::move(def.model.vocab);

  // An added token the model knows keeps the model's id; one it lacks takes
  // the id the file gives it.
  std::vector<AddedTokenMatcher::Pattern> raw, normalized;
  for (const AddedToken& token : def.added_tokens) {
    uint32_t id = token.id;
    // When an added token's text is already in the vocabulary, the model's id wins and the id in
    // the file is ignored. Only tokens new to the vocabulary go into added_only.
    if (auto known = vocabulary.find(token.content)) {
      id = *known;
    } else {
      vocabulary.emplace(token.content, id);
      added_only.insert(token.content);
    }
    AddedTokenMatcher::Pattern pattern{token.content, id, token.single_word, token.lstrip, token.rstrip};
    if (token.normalized) {
      // Found in the normalised text, so looked for in its normalised form.
      MORVEL_TRY(pattern.text, normalize(token.content, def.normalizers));
      normalized.push_back(std::move(pattern));
    } else {
      raw.push_back(std::move(pattern));
    }
  }
  if (!raw.empty()) raw_tokens.emplace(raw);
  if (!normalized.empty()) normalized_tokens.emplace(normalized);

  MORVEL_TRY(Bpe model, Bpe::build(def.model, vocabulary, added_only));
  bpe.emplace(std::move(model));
  // Runs over every entry, added tokens included, so any single token fits the prefix bound.
  for (const auto& [token, id] : vocabulary) longest_token_chars = std::max(longest_token_chars, char_count(token));

  normalizers = std::move(def.normalizers);
  pre_tokenizers = std::move(def.pre_tokenizers);
  post_processor = std::move(def.post_processor);
  truncation = def.truncation;
  padding = def.padding;
  return {};
}

// Added tokens are found in the text as given, then in the normalised text
// between them; what lies between tokens is cut into words for the model.
Result<void> Tokenizer::Model::encode_words(std::string_view text, std::vector<uint32_t>& ids) const {
  // Without raw added tokens, the whole text is one segment at offset 0 with no id.
  const std::vector<Segment> segments = raw_tokens ? raw_tokens->split(text) : std::vector<Segment>{{text, 0, {}}};
  std::vector<Piece> words;
  for (const Segment& segment : segments) {
    if (segment.id) {
      ids.push_back(*segment.id);
      continue;
    }
    // Empty text, such as the gap between two adjacent added tokens, adds no ids.
    if (segment.text.empty()) continue;
    MORVEL_TRY(std::string normal, normalize(segment.text, normalizers));
    const std::vector<Segment> parts =
        normalized_tokens ? normalized_tokens->split(normal) : std::vector<Segment>{{normal, 0, {}}};
    for (const Segment& part : parts) {
      if (part.id) {
        ids.push_back(*part.id);
        continue;
      }
      // The words list is reused for every part and cleared first, so words from the part before
      // are not tokenised again.
      words.clear();
      // The flag is true only for text that starts the whole input: the segment and the part both
      // begin at offset 0.
      pre_tokenize({std::string(part.text), segment.offset == 0 && part.offset == 0}, pre_tokenizers, words);
      for (const Piece& word : words) MORVEL_TRY_VOID(bpe->tokenize(word.text, ids));
    }
  }
  return {};
}

// Sums the ids of every special-token item in the single template. For example, the items [A, END]
// with END holding one id give 1. A Sequence item adds nothing.
size_t Tokenizer::Model::special_count() const {
  size_t n = 0;
  if (post_processor)
    for (const TemplateItem& item : post_processor->single)
      for (const auto& [name, token_ids] : post_processor->special_tokens)
        if (!item.sequence && name == item.special) n += token_ids.size();
  return n;
}

// The room left for the text is the file's length minus the special tokens
// the template adds.
Result<void> Tokenizer::Model::truncate(std::vector<uint32_t>& ids) const {
  if (!truncation) return {};
  const size_t specials = special_count();
  const size_t room = truncation->max_length > specials ? truncation->max_length - specials : 0;
  if (ids.size() <= room) return {};
  // A single text has no second sequence, so OnlySecond cannot shorten it.
  if (room > 0 && truncation->only_second) return fail("truncation: the file cuts only a second sequence");
  if (truncation->direction == Direction::Right) ids.resize(room);
  else ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
  return {};
}

void Tokenizer::Model::add_special_tokens(std::vector<uint32_t>& ids) const {
  if (!post_processor) return;
  std::vector<uint32_t> out;
  out.reserve(ids.size() + special_count());
  for (const TemplateItem& item : post_processor->single) {
    if (item.sequence) {
      out.insert(out.end(), ids.begin(), ids.end());
      continue;
    }
    for (const auto& [name, token_ids] : post_processor->special_tokens)
      if (name == item.special) out.insert(out.end(), token_ids.begin(), token_ids.end());
  }
  ids = std::move(out);
}

// The target length is the fixed length, or else the current size, rounded up to
// pad_to_multiple_of. For example, 10 ids with a multiple of 8 give 16, so 6 pad ids are added.
// Padding never shortens, so 70 ids with a fixed length of 64 stay at 70.
void Tokenizer::Model::pad(std::vector<uint32_t>& ids) const {
  if (!padding) return;
  size_t length = padding->fixed.value_or(ids.size());
  if (const size_t m = padding->multiple_of.value_or(0); m > 0 && length % m != 0) length += m - length % m;
  if (ids.size() >= length) return;
  const size_t missing = length - ids.size();
  if (padding->direction == Direction::Right) ids.insert(ids.end(), missing, padding->pad_id);
  else ids.insert(ids.begin(), missing, padding->pad_id);
}

// The constructors and the destructor are defined here, where Model is complete, so
// unique_ptr<Model> can destroy it.
Tokenizer::Tokenizer(std::unique_ptr<Model> model) : model_(std::move(model)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& path) {
  // The lambda collects any failure from reading or building, so the error gets the path prefix at
  // one place only.
  auto loaded = [&]() -> Result<std::unique_ptr<Model>> {
    MORVEL_TRY(TokenizerDefinition def, read_tokenizer_file(path));
    auto model = std::make_unique<Model>();
    MORVEL_TRY_VOID(model->build(def));
    return model;
  }();
  if (!loaded) return fail_with(std::move(loaded.error()), "loading tokenizer " + path.string());
  return Tokenizer(std::move(*loaded));
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text) const {
  // Validity is checked before any step that decodes characters.
  if (!is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  std::vector<uint32_t> ids;
  MORVEL_TRY_VOID(model_->encode_words(text, ids));
  MORVEL_TRY_VOID(model_->truncate(ids));
  model_->add_special_tokens(ids);
  model_->pad(ids);
  return ids;
}

const Vocabulary& Tokenizer::vocabulary() const { return model_->vocabulary; }

std::optional<uint32_t> Tokenizer::token_id(std::string_view token) const {
  return model_->vocabulary.find(token);
}

std::string_view Tokenizer::prefix_for_ids(std::string_view text, size_t ids) const {
  // For example, 64 ids with a longest token of 16 characters keep 2048 characters. Each id covers
  // at most the longest token's characters, so the doubling leaves room over that bound.
  const size_t chars = 2 * ids * model_->longest_token_chars;
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls at the lead byte of the first character past the limit, so the prefix holds
    // exactly `chars` characters and never ends inside one.
    if (seen++ == chars) return text.substr(0, i);
  }
  return text;
}

}  // namespace morvel::search
