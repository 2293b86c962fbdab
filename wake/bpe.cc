/*
 * Reads a SentencePiece model file as raw protobuf and splits text into that model's pieces.
 * read_proto_fields walks one message level, and parse_piece_model applies it to the file, to the
 * nested trainer settings and to each piece message. The result keeps the normal pieces with their
 * scores, the model type, the longest piece in characters and a score for characters outside the
 * vocabulary. encode_pieces cuts text into words, upper-cases each word and puts the word mark
 * before it. It then segments each word by best total score for unigram models, or by greedy pair
 * merging otherwise.
 */
#include "wake/bpe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/utf8.h"
#include "voice/unicode.h"
#include "wake/file_text.h"

namespace morvel::wake {
namespace {

using voice::decode_utf8;
using voice::encode_utf8;

// A varint at `at`, which moves past it.
Result<uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  uint64_t value = 0;
  // Ten 7-bit groups cover 64 bits, so an eleventh continuation byte fails as too long.
  for (int i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return fail("a protobuf varint runs off the end");
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    // The low group comes first: bytes 0x96 0x01 give 0x16 | 1 << 7 = 150.
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  return fail("a protobuf varint is too long");
}

Result<std::string_view> take(std::string_view bytes, std::size_t& at, uint64_t length) {
  // Comparing with the bytes left, not at + length, keeps a huge length from wrapping the sum.
  if (length > bytes.size() - at) return fail("a protobuf field runs off the end");
  const std::string_view out = bytes.substr(at, length);
  at += length;
  return out;
}

uint32_t little_endian32(std::string_view b) {
  uint32_t v = 0;
  // Byte 0 is least significant: bytes 01 00 00 00 read as 1.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[i]);
  return v;
}

struct Piece {
  std::string text;
  bool has_text = false;
  float score = 0.0f;
  uint64_t type = 1;  // 1 is a normal piece
};

Result<Piece> read_piece(std::string_view message) {
  MORVEL_TRY(std::vector<ProtoField> fields, read_proto_fields(message));
  Piece piece;
  for (const ProtoField& f : fields) {
    // Field 1 is the text, field 2 the score as float bits, and field 3 the type; fields of other
    // numbers or kinds are passed over.
    if (f.number == 1 && f.kind == ProtoField::Kind::Bytes) {
      piece.text = utf8_lossy(f.bytes);
      piece.has_text = true;
    } else if (f.number == 2 && f.kind == ProtoField::Kind::Fixed32) {
      piece.score = std::bit_cast<float>(f.fixed32);
    } else if (f.number == 3 && f.kind == ProtoField::Kind::Varint) {
      piece.type = f.varint;
    }
  }
  return piece;
}

// Best-path segmentation of one word's characters: among equal totals the
// earliest start (the longest last piece) wins.
void segment_by_score(const PieceModel& model, const std::u32string& chars, std::vector<std::string>& out) {
  const std::size_t n = chars.size();
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  // best[i] is the highest total for the first i characters, or -inf while no path reaches i.
  // back[i] is where that path's last piece starts.
  std::vector<float> best(n + 1, kNone);
  std::vector<std::size_t> back(n + 1, 0);
  best[0] = 0.0f;
  for (std::size_t end = 1; end <= n; ++end) {
    // No start further back than model.longest characters can give a piece in the vocabulary.
    const std::size_t first = end > model.longest ? end - model.longest : 0;
    for (std::size_t start = first; start < end; ++start) {
      if (!std::isfinite(best[start])) continue;
      const std::string candidate = encode_utf8(std::u32string_view(chars).substr(start, end - start));
      float score = 0.0f;
      if (auto found = model.pieces.find(candidate); found != model.pieces.end())
        score = found->second;
      else if (end - start == 1)
        score = model.missing_score;
      else
        continue;
      // Strict > with ascending starts keeps the earliest start on a tie. For example, with ▁, ▁A,
      // B and AB all at -1, "▁AB" gives ▁|AB before ▁A|B.
      if (best[start] + score > best[end]) {
        best[end] = best[start] + score;
        back[end] = start;
      }
    }
  }
  std::vector<std::string> pieces;
  // Follows the back pointers from the end, which yields pieces last first, so they are appended
  // reversed.
  for (std::size_t end = n; end > 0; end = back[end])
    pieces.push_back(encode_utf8(std::u32string_view(chars).substr(back[end], end - back[end])));
  out.insert(out.end(), pieces.rbegin(), pieces.rend());
}

// Pair merging: the best-scored neighbouring pair merges first, the leftmost
// on a tie, until no pair is in the vocabulary.
void segment_by_merging(const PieceModel& model, const std::u32string& chars, std::vector<std::string>& out) {
  std::vector<std::string> symbols;
  for (char32_t c : chars) symbols.push_back(encode_utf8(std::u32string_view(&c, 1)));
  while (symbols.size() >= 2) {
    // A value of symbols.size() means no pair in the vocabulary has been found yet.
    std::size_t best = symbols.size();
    float best_score = 0.0f;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto found = model.pieces.find(symbols[i] + symbols[i + 1]);
      if (found == model.pieces.end()) continue;
      // Strict > keeps the leftmost of equal scores: with AB and BC both at 1, "ABC" merges AB
      // first.
      if (best == symbols.size() || found->second > best_score) {
        best = i;
        best_score = found->second;
      }
    }
    if (best == symbols.size()) break;
    // One merge per pass; the next pass rescans every pair, so pairs formed with the new symbol
    // count too.
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  out.insert(out.end(), std::make_move_iterator(symbols.begin()), std::make_move_iterator(symbols.end()));
}

}  // namespace

Result<std::vector<ProtoField>> read_proto_fields(std::string_view bytes) {
  std::vector<ProtoField> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    MORVEL_TRY(uint64_t key, read_varint(bytes, at));
    ProtoField field;
    // The key packs number << 3 | wire type: 0x0A is field 1 with wire type 2, which is bytes.
    field.number = key >> 3;
    switch (key & 7) {
      case 0: {
        field.kind = ProtoField::Kind::Varint;
        MORVEL_TRY(field.varint, read_varint(bytes, at));
        break;
      }
      case 1: {
        field.kind = ProtoField::Kind::Fixed64;
        // The eight bytes are skipped; the field keeps only its number and kind.
        MORVEL_TRY_VOID(take(bytes, at, 8));
        break;
      }
      case 2: {
        field.kind = ProtoField::Kind::Bytes;
        MORVEL_TRY(uint64_t length, read_varint(bytes, at));
        // The view points into `bytes`, so the fields are valid only while that buffer lives.
        MORVEL_TRY(field.bytes, take(bytes, at, length));
        break;
      }
      case 5: {
        field.kind = ProtoField::Kind::Fixed32;
        MORVEL_TRY(std::string_view raw, take(bytes, at, 4));
        field.fixed32 = little_endian32(raw);
        break;
      }
      default:
        return fail("protobuf wire type " + std::to_string(key & 7) + " is not one a SentencePiece model uses");
    }
    fields.push_back(field);
  }
  return fields;
}

Result<PieceModel> parse_piece_model(std::string_view bytes) {
  MORVEL_TRY(std::vector<ProtoField> fields, read_proto_fields(bytes));
  PieceModel model;
  for (const ProtoField& f : fields) {
    if (f.kind != ProtoField::Kind::Bytes) continue;
    if (f.number == 2) {  // the trainer's settings: only the model type matters
      MORVEL_TRY(std::vector<ProtoField> trainer, read_proto_fields(f.bytes));
      // Type 2 means pair merging and any other value unigram; a later occurrence overrides an
      // earlier one.
      for (const ProtoField& t : trainer)
        if (t.number == 3 && t.kind == ProtoField::Kind::Varint) model.unigram = t.varint != 2;
    } else if (f.number == 1) {
      MORVEL_TRY(Piece piece, read_piece(f.bytes));
      // Only pieces with text and type 1 enter; a repeated text keeps its last score.
      if (piece.has_text && piece.type == 1) model.pieces[piece.text] = piece.score;
    }
  }
  if (model.pieces.empty()) return fail("no pieces in the SentencePiece model");
  float lowest = std::numeric_limits<float>::infinity();
  for (const auto& [text, score] : model.pieces) {
    // Counts characters, not bytes: "▁AB" is five bytes but three characters.
    model.longest = std::max(model.longest, decode_utf8(text).size());
    if (score < lowest) lowest = score;  // NaN never compares lower
  }
  // Ten below the lowest score: a lowest score of -3 gives -13.
  model.missing_score = lowest - 10.0f;
  return model;
}

Result<PieceModel> read_piece_model(const std::filesystem::path& path) {
  MORVEL_TRY(std::string bytes, read_file_bytes(path));
  return parse_piece_model(bytes);
}

std::vector<std::string> encode_pieces(const PieceModel& model, std::string_view text) {
  std::vector<std::string> pieces;
  const std::u32string chars = decode_utf8(text);
  auto encode_word = [&](std::u32string_view word) {
    // Upper-casing goes through UTF-8 and may lengthen the word, as ß becomes SS.
    std::u32string marked = U"\u2581";
    marked += decode_utf8(voice::upper_text(encode_utf8(word)));
    if (model.unigram)
      segment_by_score(model, marked, pieces);
    else
      segment_by_merging(model, marked, pieces);
  };
  std::size_t start = 0;
  // Runs to chars.size() inclusive so that the last word is flushed. Every character other than a
  // letter, digit or apostrophe ends a word and is dropped.
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    const bool in_word = i < chars.size() && (voice::is_alphanumeric(chars[i]) || chars[i] == U'\'');
    if (in_word) continue;
    if (i > start) encode_word(std::u32string_view(chars).substr(start, i - start));
    // Moves start past the separator; back-to-back separators leave empty ranges, which i > start
    // skips.
    start = i + 1;
  }
  return pieces;
}

}  // namespace morvel::wake
