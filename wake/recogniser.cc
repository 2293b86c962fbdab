/*
 * Runs sherpa-onnx's streaming recogniser over the spotter's transducer files to turn a recorded
 * take into the pieces it hears. load fills a zeroed config and wraps the handle so that Destroy
 * frees it. recognise creates, feeds, decodes and frees its own stream on each call and returns
 * the library's JSON. pieces_of_result turns that JSON's tokens into piece text.
 */
#include "wake/recogniser.h"

#include <vector>

#include "proto/message.h"
#include "wake/bpe.h"
#include "wake/sherpa.h"

namespace morvel::wake {

void Recogniser::Destroy::operator()(const SherpaOnnxOnlineRecognizer* r) const {
  SherpaOnnxDestroyOnlineRecognizer(r);
}

Result<Recogniser> Recogniser::load(const SpotterFiles& files) {
  auto config = zeroed<SherpaOnnxOnlineRecognizerConfig>();
  config.feat_config = {16000, 80};
  config.model_config = transducer_config(files);
  config.decoding_method = "modified_beam_search";
  config.max_active_paths = 4;
  config.enable_endpoint = 0;
  const SherpaOnnxOnlineRecognizer* recogniser = nullptr;
  // Any exception from creation is caught and reported the same way as a null handle.
  try {
    recogniser = SherpaOnnxCreateOnlineRecognizer(&config);
  } catch (...) {
    recogniser = nullptr;
  }
  if (!recogniser) return fail("the spotter's model would not load");
  return Recogniser(recogniser);
}

std::optional<std::string> Recogniser::recognise(std::span<const float> take) const {
  const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateOnlineStream(recogniser_.get());
  if (!stream) return std::nullopt;
  const std::vector<float> silence(16000, 0.0f);
  SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, take.data(), static_cast<int32_t>(take.size()));
  // 16000 zero samples, which is 1 s at 16 kHz, follow the take before input ends.
  SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, silence.data(), static_cast<int32_t>(silence.size()));
  // Marks the end of input; decoding then runs until no frames are left ready.
  SherpaOnnxOnlineStreamInputFinished(stream);
  while (SherpaOnnxIsOnlineStreamReady(recogniser_.get(), stream)) SherpaOnnxDecodeOnlineStream(recogniser_.get(), stream);
  std::optional<std::string> json;
  if (const char* text = SherpaOnnxGetOnlineStreamResultAsJson(recogniser_.get(), stream)) {
    json = text;
    SherpaOnnxDestroyOnlineStreamResultJson(text);
  }
  SherpaOnnxDestroyOnlineStream(stream);
  return json;
}

std::optional<std::string> pieces_of_result(std::string_view json) {
  Result<proto::Json> value = proto::parse_json_line(json);
  if (!value || !value->is_object()) return std::nullopt;
  auto tokens = value->find("tokens");
  if (tokens == value->end() || !tokens->is_array()) return std::nullopt;
  std::string pieces;
  for (const proto::Json& token : *tokens) {
    // A single non-string token refuses the whole result; an empty tokens array gives empty text,
    // not nothing.
    if (!token.is_string()) return std::nullopt;
    std::string text = token.get<std::string>();
    if (text.starts_with(' ')) text = std::string(kWordMark) + text.substr(1);
    pieces += (pieces.empty() ? "" : " ") + text;
  }
  return pieces;
}

}  // namespace morvel::wake
