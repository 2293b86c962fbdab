#include "voice/testing/material.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/process.h"

namespace morvel::voice::testing {
namespace {

Result<void> run(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  const std::string what = o.argv.front();
  MORVEL_TRY(Process p, Process::spawn(o));
  MORVEL_TRY(ProcessOutput out, p.read_all(std::chrono::seconds(120)));
  if (!out.status.success()) return fail(what + " failed (" + out.status.text() + "): " + out.err);
  return {};
}

}  // namespace

Result<void> sox(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/sox"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(std::move(argv));
}

Result<void> speak_to_wav(const std::string& text, const std::filesystem::path& wav) {
  return run({"/usr/bin/espeak-ng", "-w", wav.string(), text});
}

Result<std::vector<int16_t>> spoken(const std::string& text, uint32_t rate, uint32_t channels,
                                    const std::filesystem::path& scratch) {
  const std::filesystem::path wav = scratch / "spoken.wav", raw = scratch / "spoken.raw";
  MORVEL_TRY_VOID(speak_to_wav(text, wav));
  MORVEL_TRY_VOID(sox({wav.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-r",
                       std::to_string(rate), "-c", std::to_string(channels), raw.string()}));
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

Result<void> make_tiny_whisper(const std::filesystem::path& out) {
  return run({"/usr/bin/python3", MORVEL_VOICE_TESTING_DIR "/make_tiny_whisper.py", out.string()});
}

Result<void> make_vad_model(const std::string& kind, const std::filesystem::path& out) {
  return run({"/usr/bin/python3", MORVEL_VOICE_TESTING_DIR "/make_vad_model.py", kind, out.string()});
}

}  // namespace morvel::voice::testing
