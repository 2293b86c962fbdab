#include "wake/bpe.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "wake/testing/material.h"

namespace morvel::wake {
namespace {

using morvel::testing::TempDir;

std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (v);
  return out;
}

std::string bytes_field(uint64_t number, std::string_view body) {
  return varint(number << 3 | 2) + varint(body.size()) + std::string(body);
}

struct Entry {
  std::string text;
  float score;
  int type = 1;
};

// A model file: the pieces, and the trainer's model type when given.
std::string model_bytes(const std::vector<Entry>& pieces, std::optional<int> model_type = {}) {
  std::string out;
  if (model_type) out += bytes_field(2, varint(3 << 3 | 0) + varint(static_cast<uint64_t>(*model_type)));
  for (const Entry& e : pieces) {
    std::string piece = bytes_field(1, e.text);
    const uint32_t bits = std::bit_cast<uint32_t>(e.score);
    piece += varint(2 << 3 | 5);
    for (int i = 0; i < 4; ++i) piece += static_cast<char>(bits >> (8 * i) & 0xFF);
    if (e.type != 1) piece += varint(3 << 3 | 0) + varint(static_cast<uint64_t>(e.type));
    out += bytes_field(1, piece);
  }
  return out;
}

PieceModel model_of(const std::vector<Entry>& pieces, std::optional<int> model_type = {}) {
  Result<PieceModel> model = parse_piece_model(model_bytes(pieces, model_type));
  EXPECT_TRUE(model) << model.error().text();
  return model.value_or(PieceModel{});
}

TEST(PieceModelTest, MalformedFilesGiveTheReadersMessages) {
  const std::string ten_more(10, '\xFF');
  for (auto [bytes, message] : std::vector<std::pair<std::string, std::string>>{
           {"\x80", "a protobuf varint runs off the end"},                   // a key cut short
           {"\x0A\x05" "ab", "a protobuf field runs off the end"},            // a length past the end
           {"\x08" + ten_more + "\x01", "a protobuf varint is too long"},     // an 11-byte varint
           {"\x0B", "protobuf wire type 3 is not one a SentencePiece model uses"},
           {"\x0D" "ab", "a protobuf field runs off the end"},                // a fixed32 cut short
           {"\x12\x02\x18\x01", "no pieces in the SentencePiece model"},      // the trainer's settings only
           {model_bytes({{"A", -1.0f, 2}, {"B", -1.0f, 3}}), "no pieces in the SentencePiece model"},
           {bytes_field(1, "\x0A\x09" "ab"), "a protobuf field runs off the end"},  // a piece that does not read
       }) {
    Result<PieceModel> model = parse_piece_model(bytes);
    ASSERT_FALSE(model) << message;
    EXPECT_EQ(model.error().text(), message);
  }
}

TEST(PieceModelTest, Vocabulary) {
  // A fixed64 field and unknown fields are passed over; a repeated piece
  // keeps its last score; the model type's last occurrence wins.
  std::string bytes = varint(9 << 3 | 1) + std::string(8, '\0') + model_bytes({{"\xE2\x96\x81" "AB", -2.0f},
                                                                             {"C", -1.0f},
                                                                             {"C", -3.0f},
                                                                             {"<unk>", 0.0f, 2}},
                                                                            1);
  bytes += bytes_field(2, varint(3 << 3) + varint(2));
  Result<PieceModel> model = parse_piece_model(bytes);
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(model->pieces.size(), 2u);
  EXPECT_EQ(model->pieces.at("C"), -3.0f);
  EXPECT_EQ(model->longest, 3u);
  EXPECT_EQ(model->missing_score, -13.0f);
  EXPECT_FALSE(model->unigram);

  TempDir dir;
  Result<PieceModel> missing = read_piece_model(dir.path() / "bpe.model");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "reading " + (dir.path() / "bpe.model").string() + ": No such file or directory");
}


TEST(EncodePiecesTest, TiesAndUnknownCharacters) {
  const std::string mark(kWordMark);
  struct Case {
    const char* what;
    PieceModel model;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Two paths of equal total: the one whose last piece is longest.
      {"unigram tie", model_of({{mark, -1}, {mark + "A", -1}, {"B", -1}, {"AB", -1}}), "ab", {mark, "AB"}},
      // Two pairs of equal score: the leftmost merges first.
      {"merge tie", model_of({{"AB", 1}, {"BC", 1}}, 2), "abc", {mark, "AB", "C"}},
      {"merge order", model_of({{"AB", 1}, {"BC", 2}, {mark + "A", 3}}, 2), "abc", {mark + "A", "BC"}},
      // A character missing from the vocabulary is a piece of its own.
      {"unknown, unigram", model_of({{mark + "A", -1}}), "aq", {mark + "A", "Q"}},
      {"unknown, merging", model_of({{mark + "A", 1}}, 2), "aq", {mark + "A", "Q"}},
      // Words: letters, digits and the apostrophe; everything else separates.
      {"words", model_of({{mark + "A", -1}}), "a, b2!  don't",
       {mark + "A", mark, "B", "2", mark, "D", "O", "N", "'", "T"}},
      // Full upper-casing: one character may become two.
      {"case", model_of({{mark, -1}}), "\xC3\x9F", {mark, "S", "S"}},
      {"nothing", model_of({{mark, -1}}), " ,. ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_pieces(c.model, c.text), c.expected) << c.what;
}

// Models trained by sentencepiece itself, encoded by our reader and by its
// own encoder.
TEST(EncodePiecesTest, AgreesWithSentencePiece) {
  TempDir dir;
  for (const std::string type : {"unigram", "bpe"}) {
    const std::filesystem::path folder = dir.path() / type;
    Result<void> trained = testing::train_piece_model(folder, type);
    ASSERT_TRUE(trained) << trained.error().text();
    Result<PieceModel> model = read_piece_model(folder / "bpe.model");
    ASSERT_TRUE(model) << model.error().text();
    EXPECT_EQ(model->unigram, type == "unigram");
    for (const std::string text : {"HEY MORVEL", "HEY THERE FRIEND", "SHOW ME THE BEACH FROM LAST SUMMER",
                                   "DON'T STOP", "HEY TAMWY", "QUIZ OF THE LAZY DOG"}) {
      Result<std::vector<std::string>> theirs = testing::spm_encode(folder / "bpe.model", text);
      ASSERT_TRUE(theirs) << theirs.error().text();
      EXPECT_EQ(encode_pieces(*model, text), *theirs) << type << ": " << text;
    }
  }
}

}  // namespace
}  // namespace morvel::wake
