// The keyword spotter's piece vocabulary (its SentencePiece "bpe.model") and
// the encoding of text into those pieces, which is how a wake phrase
// becomes a keyword line the spotter can listen for.
//
//   MORVEL_TRY(PieceModel model, read_piece_model(folder / "bpe.model"));
//   encode_pieces(model, "hey morvel")  ==  {"▁HE", "Y", "▁MOR", "VEL"}   (for some vocabulary)
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace morvel::wake {

// The word-boundary mark that leads the first piece of every word: U+2581.
inline constexpr std::string_view kWordMark = "\xE2\x96\x81";

// One field of one level of a Protocol Buffers message.
struct ProtoField {
  enum class Kind { Varint, Fixed32, Bytes, Fixed64 };
  uint64_t number = 0;
  Kind kind = Kind::Varint;
  uint64_t varint = 0;      // Varint
  uint32_t fixed32 = 0;     // Fixed32
  std::string_view bytes;   // Bytes: a view into the message
};

// Reads one level of a message, fields in file order. Fixed64 values are
// skipped. Errors: "a protobuf varint is too long", "a protobuf varint runs
// off the end", "a protobuf field runs off the end", "protobuf wire type N
// is not one a SentencePiece model uses".
Result<std::vector<ProtoField>> read_proto_fields(std::string_view bytes);

struct PieceModel {
  std::unordered_map<std::string, float> pieces;  // normal pieces and their scores
  std::size_t longest = 0;      // characters in the longest piece
  float missing_score = 0.0f;   // a single character not in the vocabulary
  bool unigram = true;          // false: the model merges pairs
};

// The vocabulary of a model file's bytes. Errors are the reader's, or "no
// pieces in the SentencePiece model".
Result<PieceModel> parse_piece_model(std::string_view bytes);

// The vocabulary of the file at `path`; a file that cannot be read gives
// "reading <path>: <why>".
Result<PieceModel> read_piece_model(const std::filesystem::path& path);

// The pieces of every word of the text, words in order. Words are runs of
// letters, digits and "'", upper-cased; unknown characters become pieces of
// their own. Never fails.
std::vector<std::string> encode_pieces(const PieceModel& model, std::string_view text);

}  // namespace morvel::wake
