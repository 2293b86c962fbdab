/*
 * Reads a tokenizer.json file into a TokenizerDefinition using simdjson's on-demand parser. The
 * on-demand parser moves only forward, so large objects are walked once in file order with
 * each_field and each_element. Small objects are searched with find_field_unordered, through
 * field_of. read_tokenizer_file either maps the file or reads it into a padded buffer.
 * read_document then hands each top-level field to its reader: added tokens, normalizer,
 * pre-tokenizer, template, truncation, padding and the BPE model. Every failure carries a dotted
 * path such as added_tokens[2].content, or names the type it does not support. Unknown fields are
 * passed over.
 */
#include "search/tokenizer_definition.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace morvel::search::tokenizer {
namespace {

// The file is read with simdjson's on-demand parser: values are visited in
// the order they lie in the file and never held as a tree, so the real file
// (a quarter of a million vocabulary entries and as many merges) costs only
// its own bytes and the records made from it.
namespace sj = simdjson::ondemand;
using simdjson::error_code;

// Every JSON-level fault gets this one prefix, followed by simdjson's own message.
Error json_error(error_code code) {
  return Error(std::string("the file is not valid JSON: ") + simdjson::error_message(code));
}

// A value of the wrong kind is named by where it lies; anything else is a
// fault of the JSON itself.
Error shape_error(error_code code, std::string_view where, std::string_view kind) {
  // These codes mean that the value was of another kind or its number did not fit. For example, a
  // string where an id belongs gives "added_tokens[0].id is not a whole number".
  if (code == simdjson::INCORRECT_TYPE || code == simdjson::NUMBER_OUT_OF_RANGE ||
      code == simdjson::NUMBER_ERROR)
    return Error(std::string(where) + " is not " + std::string(kind));
  return json_error(code);
}

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Each of these reads one kind of value and names `where` when the kind is wrong.
Result<sj::object> object_of(sj::value& v, std::string_view where) {
  sj::object obj;
  if (auto ec = v.get_object().get(obj)) return fail(shape_error(ec, where, "an object"));
  return obj;
}

Result<sj::array> array_of(sj::value& v, std::string_view where) {
  sj::array arr;
  if (auto ec = v.get_array().get(arr)) return fail(shape_error(ec, where, "an array"));
  return arr;
}

Result<std::string_view> string_of(sj::value& v, std::string_view where) {
  std::string_view s;
  if (auto ec = v.get_string().get(s)) return fail(shape_error(ec, where, "a string"));
  return s;
}

Result<bool> bool_of(sj::value& v, std::string_view where) {
  bool b = false;
  if (auto ec = v.get_bool().get(b)) return fail(shape_error(ec, where, "true or false"));
  return b;
}

// Reads the value with get_uint64, so a value that is not an unsigned whole number fails through
// shape_error.
Result<uint64_t> count_of(sj::value& v, std::string_view where) {
  uint64_t n = 0;
  if (auto ec = v.get_uint64().get(n)) return fail(shape_error(ec, where, "a whole number"));
  return n;
}

// A truncation or padding length, at most the longest encoding.
Result<size_t> length_of(sj::value& v, std::string_view where) {
  // kLongestEncoding equals kQueryIds, which is 64. A max_length of 512 would fail with
  // "truncation.max_length is 512, more than the 64 ids the model reads".
  MORVEL_TRY(uint64_t n, count_of(v, where));
  if (n > kLongestEncoding)
    return fail(std::string(where) + " is " + std::to_string(n) + ", more than the " +
                std::to_string(kLongestEncoding) + " ids the model reads");
  return static_cast<size_t>(n);
}

Result<uint32_t> id_of(sj::value& v, std::string_view where) {
  MORVEL_TRY(uint64_t n, count_of(v, where));
  // Ids are stored as uint32_t, so anything from 2^32 up is refused.
  if (n > std::numeric_limits<uint32_t>::max()) return fail(std::string(where) + " is not a token id");
  return static_cast<uint32_t>(n);
}

// Consumes the value when it is null.
Result<bool> null_at(sj::value& v) {
  // Callers ask this before reading any other kind, because a section set to null counts as
  // absent.
  bool null = false;
  if (auto ec = v.is_null().get(null)) return fail(json_error(ec));
  return null;
}

// A field looked up wherever it lies in a small object; none when absent.
Result<std::optional<sj::value>> field_of(sj::object& obj, std::string_view key) {
  sj::value v;
  // NO_SUCH_FIELD becomes an empty optional, and any other error is a JSON fault.
  auto ec = obj.find_field_unordered(key).get(v);
  if (ec == simdjson::NO_SUCH_FIELD) return std::optional<sj::value>();
  if (ec) return fail(json_error(ec));
  return std::optional<sj::value>(v);
}

// Calls `read_one` with the key and value of every field of an object, in
// the order they lie in the file.
template <typename Reader>
Result<void> each_field(sj::object& obj, Reader read_one) {
  for (auto entry : obj) {
    sj::field f;
    if (auto ec = std::move(entry).get(f)) return fail(json_error(ec));
    std::string_view key;
    // Taking the unescaped key means an escaped key in the file compares equal to its plain text.
    if (auto ec = f.unescaped_key().get(key)) return fail(json_error(ec));
    MORVEL_TRY_VOID(read_one(key, f.value()));
  }
  return {};
}

// Calls `read_one` on every element of an array, each named by its place.
template <typename Reader>
Result<void> each_element(sj::array& arr, const std::string& at, Reader read_one) {
  size_t i = 0;
  for (auto item : arr) {
    sj::value each;
    if (auto ec = std::move(item).get(each)) return fail(json_error(ec));
    // The place is added to the path for each element. For example, element 2 of added_tokens is
    // named added_tokens[2].
    MORVEL_TRY_VOID(read_one(each, at + "[" + std::to_string(i++) + "]"));
  }
  return {};
}

// The steps of a Sequence, each read with `read_one`.
template <typename Reader>
Result<void> each_step(sj::object& obj, std::string_view key, std::string_view where, Reader read_one) {
  // A Sequence without its list is an error, as in "normalizer has no normalizers", not an empty
  // sequence.
  MORVEL_TRY(auto list, field_of(obj, key));
  if (!list) return fail(std::string(where) + " has no " + std::string(key));
  const std::string at = std::string(where) + "." + std::string(key);
  MORVEL_TRY(sj::array arr, array_of(*list, at));
  return each_element(arr, at, read_one);
}

Result<std::string> type_of(sj::object& obj, std::string_view where) {
  MORVEL_TRY(auto v, field_of(obj, "type"));
  if (!v) return fail(std::string(where) + " has no type");
  MORVEL_TRY(std::string_view type, string_of(*v, std::string(where) + ".type"));
  return std::string(type);
}

// An absent field and a null field both give none.
Result<std::optional<std::string>> optional_string(sj::object& obj, std::string_view key, std::string_view where) {
  MORVEL_TRY(auto v, field_of(obj, key));
  if (!v) return std::optional<std::string>();
  MORVEL_TRY(bool null, null_at(*v));
  if (null) return std::optional<std::string>();
  MORVEL_TRY(std::string_view s, string_of(*v, std::string(where) + "." + std::string(key)));
  return std::optional<std::string>(s);
}

// Because it builds on optional_string, a null value counts as missing here too.
Result<std::string> required_string(sj::object& obj, std::string_view key, std::string_view where) {
  MORVEL_TRY(auto s, optional_string(obj, key, where));
  if (!s) return fail(std::string(where) + " has no " + std::string(key));
  return std::move(*s);
}

// Only a missing field takes the default. A field set to null fails in bool_of as "not true or
// false".
Result<bool> bool_or(sj::object& obj, std::string_view key, bool otherwise, std::string_view where) {
  MORVEL_TRY(auto v, field_of(obj, key));
  if (!v) return otherwise;
  return bool_of(*v, std::string(where) + "." + std::string(key));
}

// {"String": text}; a Regex pattern would need a regular-expression engine
// the file's authors chose, so it is refused rather than guessed at.
Result<std::string> literal_pattern(sj::object& obj, std::string_view where) {
  MORVEL_TRY(auto v, field_of(obj, "pattern"));
  if (!v) return fail(std::string(where) + " has no pattern");
  const std::string at = std::string(where) + ".pattern";
  MORVEL_TRY(sj::object pattern, object_of(*v, at));
  std::optional<std::string> text;
  // Any key other than String fails, naming the pattern's kind. With several String keys, the last
  // one wins.
  MORVEL_TRY_VOID(each_field(pattern, [&](std::string_view key, sj::value& value) -> Result<void> {
    if (key != "String") return fail("a " + std::string(key) + " pattern (" + at + ") is not supported");
    MORVEL_TRY(std::string_view s, string_of(value, at + ".String"));
    text = std::string(s);
    return {};
  }));
  // An object with no keys leaves `text` unset.
  if (!text) return fail(at + " is empty");
  return *text;
}

// Sequences are read recursively into the same `out`, so nested sequences become one flat list in
// file order. A null normalizer adds nothing.
Result<void> read_normalizer(sj::value& v, std::string_view where, std::vector<Normalizer>& out) {
  MORVEL_TRY(bool null, null_at(v));
  if (null) return {};
  MORVEL_TRY(sj::object obj, object_of(v, where));
  MORVEL_TRY(std::string type, type_of(obj, where));
  if (type == "Sequence") {
    MORVEL_TRY_VOID(each_step(obj, "normalizers", where,
                              [&](sj::value& each, const std::string& at) { return read_normalizer(each, at, out); }));
  } else if (type == "Replace") {
    ReplaceNormalizer replace;
    MORVEL_TRY(replace.pattern, literal_pattern(obj, where));
    MORVEL_TRY(replace.content, required_string(obj, "content", where));
    out.push_back(std::move(replace));
  } else if (type == "Prepend") {
    MORVEL_TRY(auto prepend, required_string(obj, "prepend", where));
    out.push_back(PrependNormalizer{std::move(prepend)});
  } else if (type == "Lowercase") {
    out.push_back(LowercaseNormalizer{});
  } else if (type == "NFC") {
    out.push_back(NfcNormalizer{});
  } else if (type == "NFKC") {
    out.push_back(NfkcNormalizer{});
  } else {
    return fail("the normalizer type " + in_quotes(type) + " is not supported");
  }
  return {};
}

// Maps the file's name for a behavior to its enum value; any name other than these five is
// refused.
Result<SplitBehavior> split_behavior(std::string_view name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return fail("the split behavior " + in_quotes(name) + " is not supported");
}

Result<MetaspacePreTokenizer> read_metaspace(sj::object& obj, std::string_view where) {
  MetaspacePreTokenizer meta;
  MORVEL_TRY(auto replacement, optional_string(obj, "replacement", where));
  // When the file has no replacement, the default that MetaspacePreTokenizer holds stays in place.
  if (replacement) meta.replacement = *replacement;
  // One character: a multi-byte one is fine, an empty or longer text is not.
  const auto lead = meta.replacement.empty() ? 0u : static_cast<unsigned char>(meta.replacement[0]);
  // The expected length comes from the lead byte as in UTF-8. A byte below 0x80 means 1 byte,
  // below 0xE0 means 2, below 0xF0 means 3, and anything else means 4. A text such as "ab" is 2
  // bytes against an expected 1, so it fails.
  const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (meta.replacement.empty() || meta.replacement.size() != length)
    return fail(std::string(where) + ".replacement is not one character");
  MORVEL_TRY(auto scheme, optional_string(obj, "prepend_scheme", where));
  if (scheme) {
    if (*scheme == "always") meta.prepend_scheme = PrependScheme::Always;
    else if (*scheme == "first") meta.prepend_scheme = PrependScheme::First;
    else if (*scheme == "never") meta.prepend_scheme = PrependScheme::Never;
    else return fail("the prepend scheme " + in_quotes(*scheme) + " is not supported");
  } else {
    // Files written before the scheme existed say only whether to add a space.
    MORVEL_TRY(bool add, bool_or(obj, "add_prefix_space", true, where));
    meta.prepend_scheme = add ? PrependScheme::Always : PrependScheme::Never;
  }
  // When the file does not say, split defaults to true.
  MORVEL_TRY(meta.split, bool_or(obj, "split", true, where));
  return meta;
}

// Has the same shape as read_normalizer. Sequences flatten into `out`, and a null pre-tokenizer
// adds nothing.
Result<void> read_pre_tokenizer(sj::value& v, std::string_view where, std::vector<PreTokenizer>& out) {
  MORVEL_TRY(bool null, null_at(v));
  if (null) return {};
  MORVEL_TRY(sj::object obj, object_of(v, where));
  MORVEL_TRY(std::string type, type_of(obj, where));
  if (type == "Sequence") {
    MORVEL_TRY_VOID(each_step(obj, "pretokenizers", where,
                              [&](sj::value& each, const std::string& at) { return read_pre_tokenizer(each, at, out); }));
  } else if (type == "Split") {
    SplitPreTokenizer split;
    MORVEL_TRY(split.pattern, literal_pattern(obj, where));
    MORVEL_TRY(auto behavior, required_string(obj, "behavior", where));
    MORVEL_TRY(split.behavior, split_behavior(behavior));
    MORVEL_TRY(split.invert, bool_or(obj, "invert", false, where));
    out.push_back(std::move(split));
  } else if (type == "Metaspace") {
    MORVEL_TRY(auto meta, read_metaspace(obj, where));
    out.push_back(std::move(meta));
  } else {
    return fail("the pre-tokenizer type " + in_quotes(type) + " is not supported");
  }
  return {};
}

Result<void> read_added_tokens(sj::value& v, std::vector<AddedToken>& out) {
  MORVEL_TRY(bool null, null_at(v));
  if (null) return {};
  MORVEL_TRY(sj::array arr, array_of(v, "added_tokens"));
  return each_element(arr, "added_tokens", [&](sj::value& each, const std::string& where) -> Result<void> {
    MORVEL_TRY(sj::object obj, object_of(each, where));
    AddedToken token;
    bool has_id = false, has_content = false;
    std::optional<bool> normalized;
    // Each entry's fields are taken in file order, and keys that are not named here are passed
    // over.
    MORVEL_TRY_VOID(each_field(obj, [&](std::string_view key, sj::value& value) -> Result<void> {
      const std::string at = where + "." + std::string(key);
      if (key == "id") {
        MORVEL_TRY(token.id, id_of(value, at));
        has_id = true;
      } else if (key == "content") {
        MORVEL_TRY(std::string_view s, string_of(value, at));
        token.content = std::string(s);
        has_content = true;
      } else if (key == "single_word") {
        MORVEL_TRY(token.single_word, bool_of(value, at));
      } else if (key == "lstrip") {
        MORVEL_TRY(token.lstrip, bool_of(value, at));
      } else if (key == "rstrip") {
        MORVEL_TRY(token.rstrip, bool_of(value, at));
      } else if (key == "normalized") {
        MORVEL_TRY(normalized, bool_of(value, at));
      } else if (key == "special") {
        MORVEL_TRY(token.special, bool_of(value, at));
      }
      return {};
    }));
    // Only id and content are required; the flags keep their defaults when absent.
    if (!has_id || !has_content) return fail(where + " lacks its id or content");
    // Special tokens are matched as written unless the file says otherwise.
    token.normalized = normalized.value_or(!token.special);
    out.push_back(std::move(token));
    return {};
  });
}

// Counting first costs a quick pass over the object's structure and lets
// the tables be sized once, so none is copied while it grows. Their texts
// are given room for the whole file, which bounds them: memory that is never
// written is never given pages.
Result<void> read_vocab(sj::value& v, size_t file_bytes, BpeDefinition& model) {
  MORVEL_TRY(sj::object obj, object_of(v, "model.vocab"));
  size_t count = 0;
  if (auto ec = obj.count_fields().get(count)) return fail(json_error(ec));
  model.vocab.reserve(count, file_bytes);
  return each_field(obj, [&](std::string_view token, sj::value& value) -> Result<void> {
    uint64_t id = 0;
    // The kind check and the range check share one branch. For example, an id of 4294967296 is a
    // valid number but "not a token id".
    if (auto ec = value.get_uint64().get(id); ec || id > std::numeric_limits<uint32_t>::max())
      return fail(ec ? shape_error(ec, "the id of vocabulary entry " + in_quotes(token), "a token id")
                     : Error("the id of vocabulary entry " + in_quotes(token) + " is not a token id"));
    model.vocab.assign(token, static_cast<uint32_t>(id));
    return {};
  });
}

// Merges come as "left right" or as a pair ["left", "right"].
Result<void> read_merges(sj::value& v, size_t file_bytes, BpeDefinition& model) {
  MORVEL_TRY(sj::array arr, array_of(v, "model.merges"));
  size_t count = 0;
  if (auto ec = arr.count_elements().get(count)) return fail(json_error(ec));
  model.merges.reserve(count, file_bytes);
  size_t i = 0;
  std::string left;  // the left token of a pair, kept while the right one is read
  for (auto item : arr) {
    const size_t at = i++;
    // Every malformed entry gives this same error, naming its place in the list.
    auto bad = [&] { return fail("model.merges[" + std::to_string(at) + "] is not a merge"); };
    sj::value each;
    if (auto ec = std::move(item).get(each)) return fail(json_error(ec));
    sj::json_type type;
    if (auto ec = each.type().get(type)) return fail(json_error(ec));
    if (type == sj::json_type::string) {
      std::string_view text;
      if (auto ec = each.get_string().get(text)) return fail(json_error(ec));
      const size_t space = text.find(' ');
      // A string merge must have exactly one space. "ab" and "a b c" are both refused.
      if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos) return bad();
      model.merges.add(text.substr(0, space), text.substr(space + 1));
    } else if (type == sj::json_type::array) {
      sj::array pair;
      if (auto ec = each.get_array().get(pair)) return fail(json_error(ec));
      size_t parts = 0;
      std::string_view right;
      for (auto part : pair) {
        std::string_view s;
        // A part that is not a string is a malformed merge. Any other error is a JSON fault.
        if (auto ec = part.get_string().get(s)) return ec == simdjson::INCORRECT_TYPE ? bad() : fail(json_error(ec));
        if (parts == 0) left.assign(s);
        else right = s;
        ++parts;
      }
      // A pair of one part, or of three, is refused, like a string without its single space.
      if (parts != 2) return bad();
      model.merges.add(left, right);
    } else {
      return bad();
    }
  }
  return {};
}

// The model object is read in the order of its fields, since its vocabulary
// and merges are far too large to look up twice.
Result<void> read_model(sj::value& v, size_t file_bytes, BpeDefinition& model) {
  MORVEL_TRY(sj::object obj, object_of(v, "model"));
  bool has_vocab = false;
  MORVEL_TRY_VOID(each_field(obj, [&](std::string_view key, sj::value& value) -> Result<void> {
    // The field's dotted path, used in errors; for example "model.unk_token".
    const std::string at = "model." + std::string(key);
    // Null clears the field, and a string sets it.
    auto optional_text = [&](std::optional<std::string>& into) -> Result<void> {
      MORVEL_TRY(bool null, null_at(value));
      if (null) into.reset();
      else {
        MORVEL_TRY(std::string_view s, string_of(value, at));
        into = std::string(s);
      }
      return {};
    };
    if (key == "type") {
      MORVEL_TRY(std::string_view type, string_of(value, at));
      // The type is checked only when present. A model with no type field is read as BPE.
      if (type != "BPE") return fail("the model type " + in_quotes(type) + " is not supported");
    } else if (key == "vocab") {
      MORVEL_TRY_VOID(read_vocab(value, file_bytes, model));
      has_vocab = true;
    } else if (key == "merges") {
      MORVEL_TRY_VOID(read_merges(value, file_bytes, model));
    } else if (key == "unk_token") {
      MORVEL_TRY_VOID(optional_text(model.unk_token));
    } else if (key == "continuing_subword_prefix") {
      MORVEL_TRY_VOID(optional_text(model.continuing_subword_prefix));
    } else if (key == "end_of_word_suffix") {
      MORVEL_TRY_VOID(optional_text(model.end_of_word_suffix));
    } else if (key == "fuse_unk") {
      MORVEL_TRY(model.fuse_unk, bool_of(value, at));
    } else if (key == "byte_fallback") {
      MORVEL_TRY(model.byte_fallback, bool_of(value, at));
    } else if (key == "ignore_merges") {
      MORVEL_TRY(model.ignore_merges, bool_of(value, at));
    } else if (key == "dropout") {
      // Dropout skips merges at random: the same query would embed
      // differently from one search to the next.
      MORVEL_TRY(bool null, null_at(value));
      double dropout = 0;
      // Null and 0 both mean no dropout. Any other number is refused.
      if (!null) {
        if (auto ec = value.get_double().get(dropout)) return fail(shape_error(ec, at, "a number"));
        if (dropout != 0) return fail("BPE dropout is not supported");
      }
    }
    return {};
  }));
  // The model section's fields are optional except vocab.
  if (!has_vocab) return fail("the model has no vocab");
  return {};
}

Result<void> read_template(sj::value& v, std::optional<TemplateDefinition>& out) {
  MORVEL_TRY(bool null, null_at(v));
  if (null) return {};
  MORVEL_TRY(sj::object obj, object_of(v, "post_processor"));
  MORVEL_TRY(std::string type, type_of(obj, "post_processor"));
  // Only TemplateProcessing is read. Any other post-processor type fails, naming it.
  if (type != "TemplateProcessing") return fail("the post-processor type " + in_quotes(type) + " is not supported");
  TemplateDefinition tmpl;
  MORVEL_TRY_VOID(each_step(obj, "single", "post_processor", [&](sj::value& each, const std::string& where) -> Result<void> {
    MORVEL_TRY(sj::object piece, object_of(each, where));
    // Each item is an object keyed by its kind. For example, {"SpecialToken": {"id": "END"}}
    // becomes the item (false, "END") and {"Sequence": {"id": "A"}} becomes (true, ""). Only the
    // single template is read, and a pair template is passed over.
    return each_field(piece, [&](std::string_view kind, sj::value& value) -> Result<void> {
      const bool sequence = kind == "Sequence";
      if (!sequence && kind != "SpecialToken") return fail(where + " is neither a Sequence nor a SpecialToken");
      const std::string at = where + "." + std::string(kind);
      MORVEL_TRY(sj::object body, object_of(value, at));
      MORVEL_TRY(auto id, required_string(body, "id", at));
      if (sequence && id != "A")
        return fail("the single template takes sequence " + in_quotes(id) + ", which a single text lacks");
      tmpl.single.push_back({sequence, sequence ? std::string() : std::move(id)});
      return {};
    });
  }));
  MORVEL_TRY(auto specials, field_of(obj, "special_tokens"));
  if (specials) {
    MORVEL_TRY(sj::object map, object_of(*specials, "post_processor.special_tokens"));
    MORVEL_TRY_VOID(each_field(map, [&](std::string_view name, sj::value& value) -> Result<void> {
      const std::string where = "post_processor.special_tokens." + std::string(name);
      std::pair<std::string, std::vector<uint32_t>> special{std::string(name), {}};
      MORVEL_TRY(sj::object body, object_of(value, where));
      // Each special token lists its ids, and all of them are added where the template names it.
      MORVEL_TRY_VOID(each_step(body, "ids", where, [&](sj::value& id, const std::string& at) -> Result<void> {
        MORVEL_TRY(uint32_t n, id_of(id, at));
        special.second.push_back(n);
        return {};
      }));
      tmpl.special_tokens.push_back(std::move(special));
      return {};
    }));
  }
  // Every special token that the single template names must be defined. Otherwise special_count
  // and add_special_tokens would silently add nothing for it.
  for (const TemplateItem& item : tmpl.single) {
    if (item.sequence) continue;
    bool defined = false;
    for (const auto& [name, ids] : tmpl.special_tokens) defined = defined || name == item.special;
    if (!defined) return fail("the template's special token " + in_quotes(item.special) + " is not defined");
  }
  out = std::move(tmpl);
  return {};
}

Result<Direction> direction_of(sj::object& obj, std::string_view where) {
  MORVEL_TRY(auto v, field_of(obj, "direction"));
  // A missing direction means Right.
  if (!v) return Direction::Right;
  MORVEL_TRY(std::string_view name, string_of(*v, std::string(where) + ".direction"));
  if (name == "Right") return Direction::Right;
  if (name == "Left") return Direction::Left;
  return fail("the direction " + in_quotes(name) + " is not supported");
}

Result<void> read_truncation(sj::value& v, std::optional<TruncationDefinition>& out) {
  MORVEL_TRY(bool null, null_at(v));
  if (null) return {};
  MORVEL_TRY(sj::object obj, object_of(v, "truncation"));
  TruncationDefinition trunc;
  MORVEL_TRY(auto max, field_of(obj, "max_length"));
  if (!max) return fail("truncation has no max_length");
  // max_length is required and may not exceed the 64 ids the model reads.
  MORVEL_TRY(trunc.max_length, length_of(*max, "truncation.max_length"));
  MORVEL_TRY(trunc.direction, direction_of(obj, "truncation"));
  MORVEL_TRY(auto strategy, optional_string(obj, "strategy", "truncation"));
  if (strategy && *strategy != "LongestFirst" && *strategy != "OnlyFirst" && *strategy != "OnlySecond")
    return fail("the truncation strategy " + in_quotes(*strategy) + " is not supported");
  // Only OnlySecond is recorded. With one text, LongestFirst and OnlyFirst are cut alike in
  // truncate.
  trunc.only_second = strategy && *strategy == "OnlySecond";
  out = trunc;
  return {};
}

Result<void> read_padding(sj::value& v, std::optional<PaddingDefinition>& out) {
  MORVEL_TRY(bool null, null_at(v));
  if (null) return {};
  MORVEL_TRY(sj::object obj, object_of(v, "padding"));
  PaddingDefinition pad;
  MORVEL_TRY(auto strategy, field_of(obj, "strategy"));
  if (strategy) {
    sj::json_type type;
    if (auto ec = strategy->type().get(type)) return fail(json_error(ec));
    if (type == sj::json_type::string) {
      MORVEL_TRY(std::string_view name, string_of(*strategy, "padding.strategy"));
      // BatchLongest sets no fixed length, so pad keeps the current size and only
      // pad_to_multiple_of can lengthen it.
      if (name != "BatchLongest") return fail("the padding strategy " + in_quotes(name) + " is not supported");
    } else {
      MORVEL_TRY(sj::object fixed, object_of(*strategy, "padding.strategy"));
      MORVEL_TRY(auto size, field_of(fixed, "Fixed"));
      if (!size) return fail("the padding strategy is neither BatchLongest nor Fixed");
      // {"Fixed": n} sets the length that pad fills up to, at most 64.
      MORVEL_TRY(pad.fixed, length_of(*size, "padding.strategy.Fixed"));
    }
  }
  MORVEL_TRY(pad.direction, direction_of(obj, "padding"));
  MORVEL_TRY(auto multiple, field_of(obj, "pad_to_multiple_of"));
  if (multiple) {
    // A null pad_to_multiple_of means no multiple.
    MORVEL_TRY(bool null_multiple, null_at(*multiple));
    if (!null_multiple) {
      MORVEL_TRY(pad.multiple_of, length_of(*multiple, "padding.pad_to_multiple_of"));
    }
  }
  MORVEL_TRY(auto pad_id, field_of(obj, "pad_id"));
  if (pad_id) {
    // Without pad_id, the default in PaddingDefinition stays.
    MORVEL_TRY(pad.pad_id, id_of(*pad_id, "padding.pad_id"));
  }
  out = pad;
  return {};
}

Result<TokenizerDefinition> read_document(sj::document& doc, size_t file_bytes) {
  sj::object top;
  if (auto ec = doc.get_object().get(top)) return fail(shape_error(ec, "the file", "a JSON object"));
  TokenizerDefinition def;
  bool has_model = false;
  // Top-level fields are taken in file order. Each known key goes to its reader, and any other key
  // is passed over.
  MORVEL_TRY_VOID(each_field(top, [&](std::string_view key, sj::value& value) -> Result<void> {
    if (key == "added_tokens") return read_added_tokens(value, def.added_tokens);
    if (key == "normalizer") return read_normalizer(value, "normalizer", def.normalizers);
    if (key == "pre_tokenizer") return read_pre_tokenizer(value, "pre_tokenizer", def.pre_tokenizers);
    if (key == "post_processor") return read_template(value, def.post_processor);
    if (key == "truncation") return read_truncation(value, def.truncation);
    if (key == "padding") return read_padding(value, def.padding);
    if (key == "model") {
      has_model = true;
      return read_model(value, file_bytes, def.model);
    }
    // The decoder turns ids back into text, which search never asks for.
    return {};
  }));
  // Past the end of the document there is no location left.
  if (!doc.current_location().error()) return fail("the file is not valid JSON: text follows the document");
  // A file without a model section fails here, after the whole document has been walked.
  if (!has_model) return fail("the file has no model");
  return def;
}

}  // namespace

Result<TokenizerDefinition> read_tokenizer_file(const std::filesystem::path& path) {
  auto system_error = [](std::string what) {
    return fail(what + ": " + std::error_code(errno, std::system_category()).message());
  };
  // O_CLOEXEC keeps the descriptor out of any child process, and the closer below closes it on
  // every return.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("opening the file");
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error("reading the file");
  // A directory or other non-regular file is refused before its size is used.
  if (!S_ISREG(st.st_mode)) return fail("the file is not a regular file");
  const auto size = static_cast<size_t>(st.st_size);
  // The parser reads a little past the end. Where the file's last page has
  // that much room after its end, which reads as zeros, the file is mapped
  // from the page cache as it is: no copy, and no fresh pages to fault in.
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // For example, with a page of 4096 bytes, a file of 10000 bytes ends 1808 bytes into its last
  // page and leaves 2288 bytes after it. When that is at least the padding, the file is mapped. A
  // file whose size is a whole number of pages, 0 included, leaves no room, so it takes the read
  // path below.
  if (size % page != 0 && page - size % page >= simdjson::SIMDJSON_PADDING) {
    // MAP_POPULATE faults the pages in up front, so the parser does not stop at each page.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) return system_error("mapping the file");
    struct Unmapper {
      void* at;
      size_t size;
      // The unmapper is declared before the parser and the document, so it is destroyed after
      // them. The mapping therefore outlives every view into it until read_document returns.
      ~Unmapper() { ::munmap(at, size); }
    } unmapper{mapped, size};
    sj::parser parser;
    sj::document doc;
    // The capacity of size plus padding tells simdjson that the zero bytes past the end may be
    // read.
    if (auto ec = parser.iterate(static_cast<const char*>(mapped), size, size + simdjson::SIMDJSON_PADDING).get(doc))
      return fail(json_error(ec));
    return read_document(doc, size);
  }
  // A padded_string allocates the padding past `size` itself, so the file can be read into it
  // directly.
  simdjson::padded_string json(size);
  size_t done = 0;
  while (done < json.size()) {
    const ssize_t n = ::read(fd, json.data() + done, json.size() - done);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("reading the file");
    // A zero-byte read before `size` bytes arrive means the file got shorter after fstat.
    if (n == 0) return fail("reading the file: it shrank while being read");
    done += static_cast<size_t>(n);
  }
  sj::parser parser;
  sj::document doc;
  if (auto ec = parser.iterate(json).get(doc)) return fail(json_error(ec));
  return read_document(doc, json.size());
}

}  // namespace morvel::search::tokenizer
