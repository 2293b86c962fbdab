#include "speak/testing/material.h"

#include <fstream>
#include <random>

#include "core/testing/run_tool.h"
#include "proto/message.h"
#include "speak/kokoro.h"
#include "speak/lexicon.h"

namespace morvel::speak::testing {

Result<void> make_kokoro_standin(const std::string& kind, const std::filesystem::path& out) {
  return morvel::testing::run_tool({"/usr/bin/python3", MORVEL_SPEAK_TESTING_DIR "/make_kokoro_standin.py", kind, out.string()});
}

Result<void> write_dictionary(const std::filesystem::path& path, const std::map<std::string, std::string>& words) {
  std::ofstream file(path, std::ios::binary);
  file << proto::json_text(proto::Json(words));
  // The check after writing covers a failed open too, since that leaves the stream failed.
  if (!file) return fail("writing " + path.string());
  return {};
}

std::string generated_dictionary(std::size_t count, unsigned seed) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kSounds[] = {"ə", "ɪ", "æ", "ɑ", "ɛ", "ʌ", "i", "u", "O", "A", "I",
                                                 "k", "t", "p", "s", "z", "n", "m", "l", "ɹ", "ð", "θ",
                                                 "ʃ", "ŋ", "d", "b", "ɡ", "f", "v", "w", "j", "h"};
  // A fixed mt19937 seed makes the same words and phonemes on every run.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1), sound(0, std::size(kSounds) - 1),
      length(3, 10);
  proto::Json words = proto::Json::object();
  // A word drawn twice overwrites its entry without growing the object, so the loop runs until
  // `count` distinct words exist; a count of 0 gives an empty object.
  while (words.size() < count) {
    std::string word, phonemes;
    const std::size_t n = length(rng);
    for (std::size_t i = 0; i < n; ++i) word += kLetters[letter(rng)];
    for (std::size_t i = 0; i < n; ++i) {
      // A stress mark goes before the second sound; every length is at least 3, so each word gets
      // one, e.g. n = 3 gives sound, ˈ, sound, sound.
      if (i == 1) phonemes += "ˈ";
      phonemes += kSounds[sound(rng)];
    }
    words[word] = phonemes;
  }
  return proto::json_text(words);
}

Result<void> make_models_folder(const std::filesystem::path& folder, const std::map<std::string, std::string>& words) {
  std::error_code ec;
  // Starts from an empty folder so no file from an earlier run stays behind.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  MORVEL_TRY_VOID(make_kokoro_standin("speech", folder / kKokoroModel));
  // A copy: the agent reads no model through a link.
  std::filesystem::copy_file(MORVEL_KOKORO_VOICE, folder / kKokoroVoice, ec);
  if (ec) return fail("copying the voice file: " + ec.message());
  MORVEL_TRY_VOID(write_dictionary(folder / kSilverDictionary, {}));
  return write_dictionary(folder / kGoldDictionary, words);
}

}  // namespace morvel::speak::testing
