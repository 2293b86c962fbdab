// The part of sherpa-onnx's C interface that the wake helper calls: the
// keyword spotter, the streaming recogniser, the voice-activity detector, the
// linear resampler and the WAV reader. The library ships without a header,
// so these declarations are ours, written field for field in the order of
// the version the build links (kSherpaVersion). A struct whose fields sit in
// another order would be read wrongly by the library without any error, so
// the program compares the library's version string with kSherpaVersion
// before it hands over any of these structs (check_sherpa_version).
//
// Every config struct is zero-filled before use (`zeroed` below): fields the
// helper does not set must read as 0 or null, which the library takes as
// "unset".
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/error.h"

extern "C" {

// ---- versions ----
const char* SherpaOnnxGetVersionStr();

// ---- streaming models ----
struct SherpaOnnxOnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOnlineZipformer2CtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineNemoCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineToneCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  int32_t tokens_buf_size;
  SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
  SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
};
struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

// ---- streaming recogniser ----
struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};
struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char* decoding_method;
  int32_t max_active_paths;
  int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  int32_t hotwords_buf_size;
  SherpaOnnxHomophoneReplacerConfig hr;
};
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const SherpaOnnxOnlineRecognizerConfig* config);
void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer* recognizer);
const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer* recognizer,
                                      const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
const char* SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer* recognizer,
                                                  const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStreamResultJson(const char* json);

// ---- keyword spotter ----
struct SherpaOnnxKeywordResult {
  const char* keyword;
  const char* tokens;
  const char* const* tokens_arr;
  int32_t count;
  float* timestamps;
  float start_time;
  const char* json;
};
struct SherpaOnnxKeywordSpotterConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  int32_t max_active_paths;
  int32_t num_trailing_blanks;
  float keywords_score;
  float keywords_threshold;
  const char* keywords_file;
  const char* keywords_buf;
  int32_t keywords_buf_size;
};
struct SherpaOnnxKeywordSpotter;

const SherpaOnnxKeywordSpotter* SherpaOnnxCreateKeywordSpotter(const SherpaOnnxKeywordSpotterConfig* config);
void SherpaOnnxDestroyKeywordSpotter(const SherpaOnnxKeywordSpotter* spotter);
const SherpaOnnxOnlineStream* SherpaOnnxCreateKeywordStream(const SherpaOnnxKeywordSpotter* spotter);
int32_t SherpaOnnxIsKeywordStreamReady(const SherpaOnnxKeywordSpotter* spotter, const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDecodeKeywordStream(const SherpaOnnxKeywordSpotter* spotter, const SherpaOnnxOnlineStream* stream);
void SherpaOnnxResetKeywordStream(const SherpaOnnxKeywordSpotter* spotter, const SherpaOnnxOnlineStream* stream);
const SherpaOnnxKeywordResult* SherpaOnnxGetKeywordResult(const SherpaOnnxKeywordSpotter* spotter,
                                                          const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyKeywordResult(const SherpaOnnxKeywordResult* result);

// ---- voice-activity detector ----
struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};
struct SherpaOnnxVoiceActivityDetector;

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                             float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad, const float* samples,
                                                   int32_t n);
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* vad);
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorClear(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector* vad);

// ---- linear resampler ----
struct SherpaOnnxResampleOut {
  const float* samples;
  int32_t n;
};
struct SherpaOnnxLinearResampler;

const SherpaOnnxLinearResampler* SherpaOnnxCreateLinearResampler(int32_t samp_rate_in_hz, int32_t samp_rate_out_hz,
                                                                 float filter_cutoff_hz, int32_t num_zeros);
void SherpaOnnxDestroyLinearResampler(const SherpaOnnxLinearResampler* resampler);
const SherpaOnnxResampleOut* SherpaOnnxLinearResamplerResample(const SherpaOnnxLinearResampler* resampler,
                                                               const float* input, int32_t input_dim, int32_t flush);
void SherpaOnnxLinearResamplerResampleFree(const SherpaOnnxResampleOut* out);

// ---- WAV files ----
struct SherpaOnnxWave {
  const float* samples;
  int32_t sample_rate;
  int32_t num_samples;
};

const SherpaOnnxWave* SherpaOnnxReadWave(const char* filename);
void SherpaOnnxFreeWave(const SherpaOnnxWave* wave);

}  // extern "C"

namespace morvel::wake {

// The version whose struct layouts are declared above.
inline constexpr std::string_view kSherpaVersion = "1.13.8";

// Success when `found` (the library's version string) is kSherpaVersion; an
// error naming both otherwise. Called with SherpaOnnxGetVersionStr() before
// the first struct is handed over.
Result<void> check_sherpa_version(std::string_view found);

// A config struct with every field zero, as the library expects of fields
// left unset.
template <typename T>
T zeroed() {
  T value;
  std::memset(&value, 0, sizeof value);
  return value;
}

}  // namespace morvel::wake
