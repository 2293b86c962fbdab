/*
 * Splits text after each ASCII '.', '!' or '?', keeping the mark with its sentence; text after the
 * last mark forms a final piece, and pieces blank after trimming are dropped.
 */
#include "speak/sentences.h"

#include "core/utf8.h"

namespace morvel::speak {

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  auto keep = [&](std::string_view piece) {
    piece = trim_unicode_space(piece);
    if (!piece.empty()) sentences.emplace_back(piece);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == '!' || c == '?') {
      keep(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  keep(text.substr(start));
  return sentences;
}

}  // namespace morvel::speak
