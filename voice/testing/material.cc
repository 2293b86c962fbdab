/*
 * Makes test inputs by running outside tools at fixed paths through run_tool: espeak-ng for
 * speech, sox for conversion, and python3 scripts for model files. spoken chains the first two
 * through files in a scratch folder and reads the result back as samples. The model makers only
 * build an argument list.
 */
#include "voice/testing/material.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/testing/run_tool.h"

namespace morvel::voice::testing {
namespace {

using morvel::testing::run_tool;

}  // namespace

Result<void> sox(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/sox"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The caller's arguments follow the program path unchanged.
  return run_tool(std::move(argv));
}

Result<void> speak_to_wav(const std::string& text, const std::filesystem::path& wav) {
  return run_tool({"/usr/bin/espeak-ng", "-w", wav.string(), text});
}

Result<std::vector<int16_t>> spoken(const std::string& text, uint32_t rate, uint32_t channels,
                                    const std::filesystem::path& scratch) {
  // Each call writes the same two file names in `scratch`.
  const std::filesystem::path wav = scratch / "spoken.wav", raw = scratch / "spoken.raw";
  MORVEL_TRY_VOID(speak_to_wav(text, wav));
  // The output is headerless raw audio: signed 16-bit, little-endian, at the asked rate and
  // channel count.
  MORVEL_TRY_VOID(sox({wav.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-r",
                       std::to_string(rate), "-c", std::to_string(channels), raw.string()}));
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two bytes make one sample. An odd trailing byte is dropped.
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

Result<void> make_tiny_whisper(const std::filesystem::path& out, const std::vector<std::string>& words,
                               const std::vector<std::string>& not_words) {
  std::vector<std::string> argv{"/usr/bin/python3", MORVEL_VOICE_TESTING_DIR "/make_tiny_whisper.py", out.string()};
  auto listed = [](const std::vector<std::string>& all) {
    std::string text;
    // Joins with commas and no spaces, so {"cat", "dog"} gives "cat,dog".
    for (const std::string& w : all) text += (text.empty() ? "" : ",") + w;
    return text;
  };
  // Each flag is passed only when its list is non-empty, so the script sees no flag at all for an
  // empty list.
  if (!words.empty()) argv.insert(argv.end(), {"--words", listed(words)});
  if (!not_words.empty()) argv.insert(argv.end(), {"--not", listed(not_words)});
  return run_tool(std::move(argv));
}

Result<void> make_vad_model(const std::string& kind, const std::filesystem::path& out) {
  return run_tool({"/usr/bin/python3", MORVEL_VOICE_TESTING_DIR "/make_vad_model.py", kind, out.string()});
}

}  // namespace morvel::voice::testing
