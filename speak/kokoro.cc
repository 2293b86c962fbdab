/*
 * Reads voice files into rows of style floats and runs the speech model on one phoneme string.
 * synthesize maps phonemes to ids, pads them with id 0 at both ends and picks the voice row for
 * the unpadded count. It builds the three input tensors, checks that the session has a waveform
 * output, runs it and copies out the floats.
 */
#include "speak/kokoro.h"

#include <bit>
#include <cstring>

#include "speak/files.h"
#include "speak/phoneme_table.h"

namespace morvel::speak {

namespace onnx = platform::onnx;

std::span<const float> KokoroVoice::style_for(std::size_t ids) const {
  // With 3 rows, 5 ids clamp to row 2 and 1 id takes row 1. rows() must be non-zero, which
  // read_kokoro_voice ensures by rejecting empty files.
  const std::size_t row = std::min(rows() - 1, ids);
  return std::span(floats).subspan(row * kStyleWidth, kStyleWidth);
}

Result<KokoroVoice> read_kokoro_voice(const std::string& path) {
  MORVEL_TRY(std::string bytes, read_whole_file(path));
  constexpr std::size_t kRowBytes = kStyleWidth * sizeof(float);
  // A row is 256 floats of 4 bytes, 1024 bytes. So 2048 bytes make 2 rows, while 1023 or 1025
  // fail.
  if (bytes.empty() || bytes.size() % kRowBytes != 0) return fail(path + " is not a Kokoro voice");
  KokoroVoice voice;
  voice.floats.resize(bytes.size() / sizeof(float));
  std::memcpy(voice.floats.data(), bytes.data(), bytes.size());
  // Files are little-endian, so on a big-endian host each 32-bit word is byte-swapped in place.
  if constexpr (std::endian::native == std::endian::big)
    for (float& f : voice.floats) f = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(f)));
  return voice;
}

Result<std::vector<float>> synthesize(Synthesizer& synthesizer, std::string_view phonemes, float speed) {
  const std::vector<int64_t> ids = phoneme_ids(phonemes);
  if (ids.empty()) return std::vector<float>{};
  // The limit counts ids before padding, so the model sees at most kMostIds + 2 ids.
  if (ids.size() > kMostIds) return fail(std::to_string(ids.size()) + " tokens is more than Kokoro takes at once");

  // Padding id 0 at both ends, whatever the string held.
  std::vector<int64_t> input(ids.size() + 2, 0);
  std::copy(ids.begin(), ids.end(), input.begin() + 1);
  // The row comes from the unpadded count: 5 ids select row 5, not 7.
  const std::span<const float> row = synthesizer.voice.style_for(ids.size());
  std::vector<float> style(row.begin(), row.end());
  float speed_value[1] = {speed};

  Result<onnx::Value> input_ids = onnx::Value::tensor(std::span(input), {1, static_cast<int64_t>(input.size())});
  if (!input_ids) return fail_with(std::move(input_ids.error()), "building input_ids");
  Result<onnx::Value> style_value = onnx::Value::tensor(std::span(style), {1, static_cast<int64_t>(kStyleWidth)});
  if (!style_value) return fail_with(std::move(style_value.error()), "building style");
  Result<onnx::Value> speed_tensor = onnx::Value::tensor(std::span(speed_value), {1});
  if (!speed_tensor) return fail_with(std::move(speed_tensor.error()), "building speed");

  // Asking the runtime for an output the model lacks would fail the run
  // itself; a missing waveform is a reading failure.
  if (!synthesizer.session.output("waveform"))
    return fail_with(Error("the model has no output named waveform"), "reading waveform");
  MORVEL_TRY(std::vector<onnx::Value> outputs,
             synthesizer.session.run({"input_ids", "style", "speed"},
                                     {input_ids->get(), style_value->get(), speed_tensor->get()}, {"waveform"}));
  // A run that succeeds can still give a waveform that is not float data. That fails here under
  // the same "reading waveform" phrase.
  Result<std::span<const float>> waveform = outputs[0].floats();
  if (!waveform) return fail_with(std::move(waveform.error()), "reading waveform");
  return std::vector<float>(waveform->begin(), waveform->end());
}

}  // namespace morvel::speak
