/*
 * Tests the tokenizer's loading and encoding against variants of the sample tokenizer file. Each
 * test edits the base JSON with a Change, writes it into a per-test temporary directory, loads it
 * with Tokenizer::load, and compares either the ids from encode or the loader's error text. The
 * encoding cases sit in one shared list, so one test checks them against ids worked out by hand
 * and another sends the same files and texts through a JavaScript encoder under node, when node is
 * on PATH. Other tests cover truncation and padding, refusing files, file sizes near a page end,
 * prefix_for_ids, split behaviours, and a generated file of many shuffled merges.
 */
#include "search/tokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "search/testing/sample_tokenizer.h"
#include "search/tokenizer_text.h"

namespace morvel::search {
namespace {

using namespace sample_tokenizer;
using Ids = std::vector<uint32_t>;

// Builds a Metaspace pre-tokenizer entry, with the scheme spelled "always", "first" or "never" as
// the file's JSON writes it; the replacement and split match MetaspacePreTokenizer's defaults.
Json metaspace(const std::string& scheme) {
  return {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", scheme}, {"split", true}};
}

using Change = std::function<void(Json&)>;

// Puts a normaliser of that type before the others.
Change first_normalizer(const char* type) {
  // Captures the pointer, not a copy of the name, so the name must outlive the change; every
  // caller passes a string literal.
  return [type](Json& j) {
    // Relies on the base file's normalizer holding a "normalizers" list, which the refusal cases
    // below also edit by index.
    auto& list = j["normalizer"]["normalizers"];
    list.insert(list.begin(), Json::object({{"type", type}}));
  };
}

// One text through one variant of the base file, with the ids worked out by
// hand; every case is also cross-checked against an independent encoder.
struct EncodeCase {
  const char* name;
  Change change;
  std::string text;
  Ids ids;
  // Only the case where a single-word token touches letters sets this to false, and it is left out
  // of the cross-check.
  bool cross_checked = true;  // the independent encoder knows no single-word tokens
};

// A function-local static, built once and shared by EncodesHandMadeFiles and
// AnIndependentEncoderAgreesOnEveryCase, so both walk the same cases in the same order.
const std::vector<EncodeCase>& encode_cases() {
  static const std::vector<EncodeCase> cases = {
      {"merges by rank", {}, "sunset beach", {kSunset, kBeach, kEos}},
      {"higher rank wins over leftmost", {}, "eat", {kMark, kE, kAt, kEos}},
      {"byte fallback", {}, "\u00e9", {kMark, 5, 6, kEos}},
      {"unknown run fused", {}, "xyz q", {kMark, kUnk, kMark, kUnk, kEos}},
      {"unknown run not fused", [](Json& j) { j["model"]["fuse_unk"] = false; }, "xyz q",
       {kMark, kUnk, kUnk, kUnk, kMark, kUnk, kEos}},
      {"no byte fallback", [](Json& j) { j["model"]["byte_fallback"] = false; }, "\u00e9", {kMark, kUnk, kEos}},
      {"added token inside the text", {}, "sunset<mask>beach", {kSunset, kMask, kBeach, kEos}},
      {"added token keeps the spaces beside it", {}, "sunset <mask> beach",
       {kSunset, kMark, kMask, kMark, kBeach, kEos}},
      {"lstrip and rstrip take the spaces",
       [](Json& j) {
         j["added_tokens"][4]["lstrip"] = true;
         j["added_tokens"][4]["rstrip"] = true;
       },
       "sunset <mask> beach", {kSunset, kMask, kBeach, kEos}},
      {"single word between spaces", [](Json& j) { j["added_tokens"][4]["single_word"] = true; },
       "sunset <mask> beach", {kSunset, kMark, kMask, kMark, kBeach, kEos}},
      {"single word touching letters stays text", [](Json& j) { j["added_tokens"][4]["single_word"] = true; },
       "sunset<mask>beach", {kSunset, kUnk, 13, 8, kUnk, 14, 24, 27, kEos}, false},
      {"eos appended to empty text", {}, "", {kEos}},
      {"lowercase", first_normalizer("Lowercase"),
       "SUNSET Beach", {kSunset, kBeach, kEos}},
      {"without nfc a combining accent is unknown", {}, "e\u0301", {kMark, kE, kUnk, kEos}},
      {"nfc composes", first_normalizer("NFC"),
       "e\u0301", {kMark, 5, 6, kEos}},
      {"nfkc folds wide letters", first_normalizer("NFKC"),
       "\uff53\uff55\uff4e\uff53\uff45\uff54", {kSunset, kEos}},
      {"metaspace always",
       [](Json& j) {
         // Clearing the normalizer means no base normaliser step changes the text before Metaspace
         // handles its spaces.
         j["normalizer"] = nullptr;
         j["pre_tokenizer"] = metaspace("always");
       },
       "sun set", {19, 17, kE, 12, kEos}},
      {"metaspace never",
       [](Json& j) {
         j["normalizer"] = nullptr;
         // Under "never", no mark goes before "sun", so it encodes as 8 and 18 instead of the
         // single id 19 it gets under "always".
         j["pre_tokenizer"] = metaspace("never");
       },
       "sun set", {8, 18, 17, kE, 12, kEos}},
      {"metaspace first at the start",
       [](Json& j) {
         j["normalizer"] = nullptr;
         j["pre_tokenizer"] = metaspace("first");
       },
       "sun", {19, kEos}},
      {"metaspace first after an added token",
       [](Json& j) {
         // Under "first", the mark goes only before the text's first piece, so "sun" after the
         // added token gets no mark and gives 8 and 18, not 19.
         j["normalizer"] = nullptr;
         j["pre_tokenizer"] = metaspace("first");
       },
       "<mask>sun", {kMask, 8, 18, kEos}},
      {"normalized added token found after lowercasing",
       [](Json& j) {
         // Replaces the whole normalizer with a lone Lowercase; since the token is marked
         // normalized, "Sunny" in the text still yields id 29.
         j["normalizer"] = {{"type", "Lowercase"}};
         Json sunny = added(29, "SUNNY");
         sunny["normalized"] = true;
         sunny["special"] = false;
         j["added_tokens"].push_back(sunny);
       },
       "Sunny sun", {29, kUnk, 8, 18, kEos}},
  };
  return cases;
}

class TokenizerTest : public ::testing::Test {
 protected:
  // Written in binary mode so the bytes reach the file unchanged, including the deliberately
  // broken texts.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // An empty Change leaves the base file as it is, because the if skips the call.
  std::filesystem::path write(const Change& change, const std::string& name = "tokenizer.json") {
    Json j = base_file();
    if (change) change(j);
    return write(name, j.dump());
  }
  // A failed load is reported with the loader's own message.
  Tokenizer load(const Change& change = {}) {
    auto t = Tokenizer::load(write(change));
    EXPECT_TRUE(t) << t.error().text();
    return std::move(*t);
  }
  // On an error this records the failure and returns no ids, so the comparison that follows fails
  // too instead of reading an error result.
  Ids encode(const Tokenizer& t, std::string_view text) {
    auto ids = t.encode(text);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : Ids{};
  }

  // Each TEST_F gets its own fixture and so its own directory; cases within one test overwrite the
  // same file name.
  morvel::testing::TempDir dir_;
};

// A file's padding: `strategy` ("BatchLongest" or {"Fixed": n}), to a
// multiple of `multiple` when it is not null.
Json pad_to(Json strategy, Json multiple = nullptr, const char* direction = "Right") {
  // pad_id is 0, which is why the expected padded ids in the truncation test end in zeros.
  return Json{{"strategy", strategy}, {"direction", direction}, {"pad_to_multiple_of", multiple},
              {"pad_id", 0},          {"pad_type_id", 0},       {"pad_token", "<pad>"}};
}

TEST_F(TokenizerTest, EncodesHandMadeFiles) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    Tokenizer t = load(c.change);
    EXPECT_EQ(encode(t, c.text), c.ids);
  }
}

// Untruncated, "sunset beach eat" gives five text ids plus kEos. With max_length 4 the right cut
// keeps the first three text ids and kEos, and the left cut keeps the last three (kMark, kE, kAt)
// and kEos, so the end-of-text id always has room.
TEST_F(TokenizerTest, TruncatesAndPadsAsTheFileSets) {
  Json truncate_right = {{"direction", "Right"}, {"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 0}};
  Json truncate_left = truncate_right;
  truncate_left["direction"] = "Left";
  Json truncate_all = truncate_right;
  // With max_length 1, all five text ids are cut and only kEos is left.
  truncate_all["max_length"] = 1;  // no room beside the end-of-text token
  struct Case {
    const char* name;
    Json truncation;
    Json padding;
    std::string text;
    Ids ids;
  };
  // Padding never cuts: Fixed 2 leaves three ids as they are, BatchLongest with a multiple of 4
  // pads two ids to four, and when the cut already gives four ids, Fixed 4 adds nothing.
  const std::vector<Case> cases = {
      {"neither", nullptr, nullptr, "sunset beach eat", {kSunset, kBeach, kMark, kE, kAt, kEos}},
      {"cut on the right, room kept for eos", truncate_right, nullptr, "sunset beach eat", {kSunset, kBeach, kMark, kEos}},
      {"cut on the left", truncate_left, nullptr, "sunset beach eat", {kMark, kE, kAt, kEos}},
      {"short text not cut", truncate_right, nullptr, "sunset", {kSunset, kEos}},
      {"no room at all", truncate_all, nullptr, "sunset beach", {kEos}},
      {"padded on the right", nullptr, pad_to({{"Fixed", 6}}), "sunset", {kSunset, kEos, 0, 0, 0, 0}},
      {"padded on the left", nullptr, pad_to({{"Fixed", 6}}, nullptr, "Left"), "sunset", {0, 0, 0, 0, kSunset, kEos}},
      {"longer than the padding", nullptr, pad_to({{"Fixed", 2}}), "sunset beach", {kSunset, kBeach, kEos}},
      {"own length to a multiple", nullptr, pad_to("BatchLongest", 4), "sunset", {kSunset, kEos, 0, 0}},
      {"cut, then padded", truncate_right, pad_to({{"Fixed", 4}}), "sunset beach eat",
       {kSunset, kBeach, kMark, kEos}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tokenizer t = load([&](Json& j) {
      j["truncation"] = c.truncation;
      j["padding"] = c.padding;
    });
    EXPECT_EQ(encode(t, c.text), c.ids);
  }
  // Cut and padded to the 64 ids the model reads, the longest a file may ask.
  Tokenizer longest = load([&](Json& j) {
    j["truncation"] = {{"direction", "Right"}, {"max_length", 64}};
    j["padding"] = pad_to({{"Fixed", 64}}, 64);
  });
  // "sunset" gives two ids, so the other 62 are padding with id 0.
  Ids sunset(64, 0);
  sunset[0] = kSunset;
  sunset[1] = kEos;
  EXPECT_EQ(encode(longest, "sunset"), sunset);
}

// Tokenizer::load puts "loading tokenizer <path>: " before the reader's message, so each case
// compares the whole text.
TEST_F(TokenizerTest, RefusesFilesItCannotFollow) {
  struct Case {
    const char* name;
    Change change;
    std::string error;
  };
  // The appended three-part merge is reported at index 12, so the base file holds twelve merges
  // before it.
  const std::vector<Case> cases = {
      {"normalizer", [](Json& j) { j["normalizer"] = {{"type", "NFD"}}; }, "the normalizer type \"NFD\" is not supported"},
      {"normalizer in a sequence",
       [](Json& j) { j["normalizer"]["normalizers"].push_back({{"type", "Strip"}, {"strip_left", true}}); },
       "the normalizer type \"Strip\" is not supported"},
      {"regex pattern",
       [](Json& j) { j["normalizer"]["normalizers"][1]["pattern"] = {{"Regex", "\\s+"}}; },
       "a Regex pattern (normalizer.normalizers[1].pattern) is not supported"},
      {"pre-tokenizer", [](Json& j) { j["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}}; },
       "the pre-tokenizer type \"ByteLevel\" is not supported"},
      {"split behavior",
       [](Json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", literal(" ")}, {"behavior", "Sideways"}}; },
       "the split behavior \"Sideways\" is not supported"},
      {"model", [](Json& j) { j["model"]["type"] = "WordPiece"; }, "the model type \"WordPiece\" is not supported"},
      {"post-processor", [](Json& j) { j["post_processor"] = {{"type", "BertProcessing"}}; },
       "the post-processor type \"BertProcessing\" is not supported"},
      {"dropout", [](Json& j) { j["model"]["dropout"] = 0.1; }, "BPE dropout is not supported"},
      {"merge of unknown tokens", [](Json& j) { j["model"]["merges"].push_back("x y"); },
       "the merge \"x y\" names a token missing from the vocabulary"},
      {"merge with three parts", [](Json& j) { j["model"]["merges"].push_back("a b c"); }, "model.merges[12] is not a merge"},
      {"vocabulary id not a number", [](Json& j) { j["model"]["vocab"]["s"] = "8"; },
       "the id of vocabulary entry \"s\" is not a token id"},
      {"undefined special token",
       [](Json& j) { j["post_processor"]["single"][1]["SpecialToken"]["id"] = "</s>"; },
       "the template's special token \"</s>\" is not defined"},
      {"no model", [](Json& j) { j.erase("model"); }, "the file has no model"},
      // Lengths past the 64 ids the model reads: one near 2^62 once threw
      // at every query, one near 2^31 asked for 8 GB.
      {"padded to 2^62", [](Json& j) { j["padding"] = pad_to(Json{{"Fixed", uint64_t{1} << 62}}); },
       "padding.strategy.Fixed is 4611686018427387904, more than the 64 ids the model reads"},
      {"padded to 2^31", [](Json& j) { j["padding"] = pad_to(Json{{"Fixed", uint64_t{1} << 31}}); },
       "padding.strategy.Fixed is 2147483648, more than the 64 ids the model reads"},
      {"padded to a multiple of 65", [](Json& j) { j["padding"] = pad_to("BatchLongest", 65); },
       "padding.pad_to_multiple_of is 65, more than the 64 ids the model reads"},
      {"cut at 65", [](Json& j) { j["truncation"] = {{"direction", "Right"}, {"max_length", 65}}; },
       "truncation.max_length is 65, more than the 64 ids the model reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(c.change);
    auto t = Tokenizer::load(path);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "loading tokenizer " + path.string() + ": " + c.error);
  }
}

// Only the start of the message is compared, because the parser's own detail follows the colon.
TEST_F(TokenizerTest, RefusesFilesThatAreNotJson) {
  const std::string whole = base_file().dump();
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"cut short", whole.substr(0, whole.size() / 2), "the file is not valid JSON: "},
      {"trailing text", whole + " x", "the file is not valid JSON: "},
      {"empty", "", "the file is not valid JSON: "},
      {"an array", "[1, 2]", "the file is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write("bad.json", c.text);
    auto t = Tokenizer::load(path);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().text().starts_with("loading tokenizer " + path.string() + ": " + c.error_start))
        << t.error().text();
  }
  // The missing file's message carries the system's text for the failed open; a directory is
  // refused before any reading.
  auto missing = Tokenizer::load(dir_.path() / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "loading tokenizer " + (dir_.path() / "absent.json").string() + ": opening the file: No such file or directory");
  auto folder = Tokenizer::load(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "loading tokenizer " + dir_.path().string() + ": the file is not a regular file");
}

// The file is mapped where its last page leaves the parser room to read
// past its end, and read into a padded copy where it does not: a file of
// any length loads alike.
TEST_F(TokenizerTest, LoadsAFileEndingAnywhereInItsLastPage) {
  const std::string whole = base_file().dump();
  // The next multiple of the page size above the document. With a 4096-byte page and a 5000-byte
  // document, base is 8192 and the sizes are 8127, 8128, 8129, 8191, 8192 and 8193, on either side
  // of 64 bytes before a page's end and just past it.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t base = (whole.size() / page + 1) * page;
  for (size_t size : {base - 65, base - 64, base - 63, base - 1, base, base + 1}) {
    SCOPED_TRACE(size);
    // White space after the document is still one document.
    const auto path = write("sized.json", whole + std::string(size - whole.size(), ' '));
    ASSERT_EQ(std::filesystem::file_size(path), size);
    auto t = Tokenizer::load(path);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(encode(*t, "sunset beach"), (Ids{kSunset, kBeach, kEos}));
    // Text after the document is refused whether it ends near a page's end or not.
    auto trailing = Tokenizer::load(write("sized.json", whole + std::string(size - whole.size() - 1, ' ') + "x"));
    ASSERT_FALSE(trailing);
    EXPECT_NE(trailing.error().text().find("the file is not valid JSON"), std::string::npos) << trailing.error().text();
  }
}

TEST_F(TokenizerTest, RefusesTextThatIsNotUtf8) {
  Tokenizer t = load();
  // Byte 0xFF can never appear in UTF-8, so encoding fails instead of producing ids.
  auto ids = t.encode("sun\xff");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().text(), "the text is not valid UTF-8");
}

TEST_F(TokenizerTest, AnswersForItsVocabularyAndAddedTokens) {
  Tokenizer t = load([](Json& j) { j["added_tokens"].push_back(added(40, "<start_of_image>")); });
  EXPECT_EQ(t.token_id("\u2581beach"), kBeach);
  EXPECT_EQ(t.token_id("<mask>"), kMask);
  EXPECT_EQ(t.token_id("<start_of_image>"), 40u);
  // Lookup is exact: a capital letter finds nothing, since no normaliser runs in token_id.
  EXPECT_EQ(t.token_id("\u2581Beach"), std::nullopt);
  // The added token at id 40 enters the vocabulary as one more entry beside kVocab's.
  EXPECT_EQ(t.vocabulary().size(), kVocab.size() + 1);
  EXPECT_EQ(t.vocabulary().find("<start_of_image>"), 40u);
  EXPECT_EQ(t.vocabulary().find("\u2581sunset"), kSunset);
  // The model never makes a token that only the added tokens hold.
  EXPECT_EQ(encode(t, "<start_of_image>"), (Ids{40, kEos}));
}

TEST_F(TokenizerTest, LongTextsEncodeOnlyThePrefixTheirIdsNeed) {
  Tokenizer t = load();
  std::string text;
  while (text.size() < (1u << 20)) text += "sunset beach eat \u00e9 xyz ";
  const std::string_view prefix = t.prefix_for_ids(text, 64);
  // The longest token, "\u2581sunset", has 7 characters.
  ASSERT_EQ(std::count_if(prefix.begin(), prefix.end(), [](char c) { return (c & 0xC0) != 0x80; }), 2 * 64 * 7);
  const Ids cut = encode(t, prefix);
  // The whole text is encoded too: merging must not be quadratic in its length.
  const Ids whole = encode(t, text);
  ASSERT_GT(cut.size(), 64u);
  // The prefix's first 64 ids must match the whole text's, which is what makes encoding only the
  // prefix give the same ids.
  EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + 64, whole.begin()));
  // A text shorter than the limit comes back whole.
  EXPECT_EQ(t.prefix_for_ids("sunset beach", 64), "sunset beach");
}

TEST(PreTokenizerTest, SplitKeepsMatchesAsItsBehaviorSays) {
  using tokenizer::SplitBehavior;
  struct Case {
    SplitBehavior behavior;
    bool invert;
    std::vector<std::string> pieces;
  };
  // On "a-b--c": Contiguous treats "--" as one match. With invert, a, b and c count as the
  // matches, so Removed leaves three "-" pieces and MergedWithPrevious joins each letter to the
  // piece before it.
  const std::vector<Case> cases = {
      {SplitBehavior::Removed, false, {"a", "b", "c"}},
      {SplitBehavior::Isolated, false, {"a", "-", "b", "-", "-", "c"}},
      {SplitBehavior::MergedWithPrevious, false, {"a-", "b-", "-", "c"}},
      {SplitBehavior::MergedWithNext, false, {"a", "-b", "-", "-c"}},
      {SplitBehavior::Contiguous, false, {"a", "-", "b", "--", "c"}},
      {SplitBehavior::Removed, true, {"-", "-", "-"}},
      {SplitBehavior::MergedWithPrevious, true, {"a", "-b", "-", "-c"}},
  };
  for (const Case& c : cases) {
    // A distinct number for each case, such as 1 for Removed inverted or 8 for Contiguous.
    SCOPED_TRACE(static_cast<int>(c.behavior) * 2 + c.invert);
    const tokenizer::PreTokenizer split = tokenizer::SplitPreTokenizer{"-", c.behavior, c.invert};
    std::vector<tokenizer::Piece> out;
    tokenizer::pre_tokenize({"a-b--c", true}, std::span(&split, 1), out);
    std::vector<std::string> pieces;
    for (const auto& p : out) pieces.push_back(p.text);
    EXPECT_EQ(pieces, c.pieces);
  }
}

// The node program beside the JavaScript encoder: for each [file, text] of a
// JSON list, prints the text's ids as a JSON array, one a line.
constexpr const char* kCrossCheck = R"js(
const { Tokenizer } = require(process.argv[1] + "/dist/tokenizers.cjs");
const fs = require("fs");
for (const [file, text] of JSON.parse(process.argv[2])) {
  const t = new Tokenizer(JSON.parse(fs.readFileSync(file, "utf8")), {});
  console.log(JSON.stringify(t.encode(text).ids));
}
)js";

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  // Splits PATH at each ':' and returns the first executable "node"; an empty entry becomes the
  // relative path "node".
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const auto node = std::filesystem::path(rest.substr(0, colon)) / "node";
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (::access(node.c_str(), X_OK) == 0) return node.string();
  }
  return std::nullopt;
}

// The ids the independent encoder gives each [file, text] job, in order.
std::vector<Ids> independent_ids(const std::string& node, const Json& jobs) {
  SpawnOptions o;
  // With node -e, process.argv[1] is the first argument after the script, so MORVEL_TOKENIZERS_JS
  // is the directory whose dist/tokenizers.cjs the script loads, and the jobs follow it as
  // argv[2].
  o.argv = {node, "-e", kCrossCheck, MORVEL_TOKENIZERS_JS, jobs.dump()};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return {};
  // Waits at most 120 seconds for node to finish; stderr is kept so a failing exit shows node's
  // message.
  auto out = p->read_all(std::chrono::seconds(120));
  EXPECT_TRUE(out) << out.error().text();
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->err;
  std::vector<Ids> all;
  std::istringstream lines(out->out);
  // One JSON array per output line; a missing line shows up in the callers' size assertion.
  for (std::string line; std::getline(lines, line);) all.push_back(Json::parse(line).get<Ids>());
  return all;
}

TEST_F(TokenizerTest, AnIndependentEncoderAgreesOnEveryCase) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "no node on PATH to run the JavaScript encoder";
  std::vector<const EncodeCase*> checked;
  Json jobs = Json::array();
  for (const EncodeCase& c : encode_cases()) {
    if (!c.cross_checked) continue;
    checked.push_back(&c);
    // Each case gets its own file, case1.json, case2.json and so on, because node reads all of
    // them in one run after they are written.
    jobs.push_back({write(c.change, "case" + std::to_string(checked.size()) + ".json").string(), c.text});
  }
  const std::vector<Ids> ids = independent_ids(*node, jobs);
  ASSERT_EQ(ids.size(), checked.size());
  for (size_t i = 0; i < checked.size(); ++i) {
    SCOPED_TRACE(checked[i]->name);
    EXPECT_EQ(ids[i], checked[i]->ids);
  }
}

// A file with tens of thousands of merges in a shuffled order, enough that
// the merge table is built on several threads: every two and three letters
// of the word-start mark and the alphabet are tokens, and most three-letter
// tokens can be made two ways, so the ranks decide each encoding.
Json many_merges_file() {
  std::vector<std::string> letters;
  // 26 letters; firsts adds the mark, giving 27 symbols that may start a token.
  for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(1, c);
  std::vector<std::string> firsts = letters;  // the word-start mark begins a token only
  firsts.emplace_back("\u2581");
  Json vocab = Json::object();
  auto add = [&](const std::string& token) {
    // Ids are handed out densely in the order of insertion, so <unk> is 0, and a token added twice
    // keeps its first id.
    if (!vocab.contains(token)) vocab[token] = vocab.size();
  };
  add("<unk>");
  std::vector<std::pair<std::string, std::string>> merges;
  for (const auto& a : firsts) add(a);
  for (const auto& a : firsts)
    for (const auto& b : letters) {
      add(a + b);
      // 27 × 26 = 702 two-symbol merges.
      merges.emplace_back(a, b);
    }
  for (const auto& a : firsts)
    for (const auto& b : letters)
      for (const auto& c : letters) {
        add(a + b + c);
        // 27 × 26 × 26 = 18252 three-symbol tokens, each made from its first two symbols and a
        // letter; every b + c it uses is a two-letter token, since letters are among the firsts.
        merges.emplace_back(a + b, c);
        // Adds a second way to build some tokens. Which way applies first then depends only on the
        // two merges' ranks.
        if ((a[0] + b[0] + c[0]) % 3 != 0) merges.emplace_back(a, b + c);
      }
  // A fixed shuffle, then the two-letter merges moved ahead of any that
  // uses them, as a trained file lists them.
  std::mt19937 shuffle(7);
  // A fixed seed gives the same order on every run, so a failure can be repeated.
  std::shuffle(merges.begin(), merges.end(), shuffle);
  std::stable_partition(merges.begin(), merges.end(), [](const auto& m) {
    // Picks the merges of two single symbols. The mark is compared whole because it is three bytes
    // in UTF-8, so its size is not 1. stable_partition keeps the shuffled order within each group.
    return m.second.size() == 1 && (m.first.size() == 1 || m.first == "\u2581");
  });
  Json listed = Json::array();
  for (const auto& [left, right] : merges) listed.push_back(left + " " + right);
  // The unknown token is also added token 0, and fuse_unk is off, so each unknown letter gives its
  // own <unk>.
  return {{"version", "1.0"},
          {"added_tokens", Json::array({added(0, "<unk>")})},
          {"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
          {"post_processor", nullptr},
          {"decoder", nullptr},
          {"model",
           {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", "<unk>"}, {"continuing_subword_prefix", nullptr},
            {"end_of_word_suffix", nullptr}, {"fuse_unk", false}, {"byte_fallback", false}, {"ignore_merges", false},
            {"vocab", vocab}, {"merges", listed}}}};
}

TEST_F(TokenizerTest, AFileOfManyMergesEncodesAsTheIndependentEncoder) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "no node on PATH to run the JavaScript encoder";
  const Json file = many_merges_file();
  // The shown loops alone add more than 18000 merges, past the 10000 this asserts.
  ASSERT_GT(file["model"]["merges"].size(), 10000u);
  const auto path = write("many.json", file.dump());
  auto t = Tokenizer::load(path);
  ASSERT_TRUE(t) << t.error().text();
  const std::vector<std::string> texts = {"sunset over the water at dusk", "the quick brown fox jumps over the lazy dog",
                                          "abcdefghijklmnopqrstuvwxyz zyxwvutsrqponmlkjihgfedcba", "aaaaaaaaaaa q x"};
  Json jobs = Json::array();
  for (const auto& text : texts) jobs.push_back({path.string(), text});
  const std::vector<Ids> expected = independent_ids(*node, jobs);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(encode(*t, texts[i]), expected[i]);
  }
}

// Merges are checked on several threads; the error is still the one a
// reading in rank order meets first.
TEST_F(TokenizerTest, AFileOfManyMergesNamesItsFirstBadMerge) {
  Json file = many_merges_file();
  auto& merges = file["model"]["merges"];
  const size_t count = merges.size();
  // "q nowhere" and "ab missing" each name a token that is not in the vocabulary. The one at count
  // / 3 comes earlier in rank, so it is the one the error must name, though the other sits near
  // the end.
  merges[count - 10] = "q nowhere";
  merges[count / 3] = "ab missing";
  const auto path = write("many.json", file.dump());
  auto t = Tokenizer::load(path);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "loading tokenizer " + path.string() +
                                  ": the merge \"ab missing\" names a token missing from the vocabulary");
}

}  // namespace
}  // namespace morvel::search
