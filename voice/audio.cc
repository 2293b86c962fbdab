/*
 * Opens the chosen input device through the platform sound server and turns each captured block
 * into mono floats for a channel. open_microphone picks the device, checks its format, and
 * registers the data and error callbacks. It then hands the receiver, the stream's rate, and
 * ownership of the server and stream to the caller. The callbacks copy the raw bytes into typed
 * samples and pass them to on_input_block, which converts, mixes and sends them.
 */
#include "voice/audio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utf8.h"

namespace morvel::voice {
namespace {

namespace audio = platform::audio;

// MORVEL_INPUT when set to valid UTF-8 text.
std::optional<std::string> wanted_input() {
  const char* value = std::getenv("MORVEL_INPUT");
  // An unset or non-UTF-8 value counts as no request, so the default input is used.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<float> to_mono(std::span<const float> samples, uint32_t channels) {
  // Zero or one channel is passed through unchanged, which also avoids dividing by zero.
  if (channels < 2) return {samples.begin(), samples.end()};
  // Integer division drops a trailing partial frame: 5 samples over 2 channels make 2 frames, and
  // the fifth sample is lost.
  const std::size_t frames = samples.size() / channels;
  std::vector<float> mono(frames);
  const float count = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // Starting from -0.0 keeps a frame of negative zeros negative, because -0.0 + x equals x for
    // every x.
    float sum = -0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    mono[f] = sum / count;
  }
  return mono;
}

void on_input_block(std::span<const float> samples, uint32_t channels, const Sender<Block>& out) {
  out.send(to_mono(samples, channels));
}

void on_input_block(std::span<const int16_t> samples, uint32_t channels, const Sender<Block>& out) {
  std::vector<float> converted(samples.size());
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to about 0.99997.
  for (std::size_t i = 0; i < samples.size(); ++i) converted[i] = static_cast<float>(samples[i]) / 32768.0f;
  out.send(to_mono(converted, channels));
}

void on_microphone_error(std::string_view error) {
  std::string line = "microphone error: ";
  line.append(error);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::optional<Microphone>> open_microphone() {
  MORVEL_TRY(std::unique_ptr<audio::SoundServer> server, audio::SoundServer::connect());
  MORVEL_TRY(audio::DeviceList devices, server->devices());
  // Picks by MORVEL_INPUT if set, else the default input; a null result means no device is there.
  const audio::Device* device = audio::choose(devices.inputs, devices.default_input, wanted_input());
  if (!device) return std::optional<Microphone>();
  // Zero channels or a zero rate are refused before any stream is opened.
  if (device->format.channels == 0) return fail("channel count must be at least 1");
  if (device->format.rate == 0) return fail("sample rate must be at least 1 Hz");

  auto [sender, receiver] = make_channel<Block>();
  audio::CaptureCallbacks callbacks;
  // Copied out first: the server's buffer need not be aligned for samples.
  callbacks.on_block = [sender](std::span<const std::byte> bytes, const audio::StreamFormat& format) {
    if (format.format == audio::SampleFormat::I16) {
      // Whole samples only: leftover bytes that do not fill a sample are ignored.
      std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
      std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
      on_input_block(samples, format.channels, sender);
    } else {
      std::vector<float> samples(bytes.size() / sizeof(float));
      std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
      on_input_block(samples, format.channels, sender);
    }
  };
  callbacks.on_error = on_microphone_error;
  MORVEL_TRY(std::unique_ptr<audio::CaptureStream> stream, server->open_capture(*device, std::move(callbacks)));
  Microphone mic;
  mic.samples = std::move(receiver);
  // The rate is taken from the opened stream's format, not the device's advertised one.
  mic.rate = stream->format().rate;
  mic.server = std::move(server);
  mic.stream = std::move(stream);
  return std::optional<Microphone>(std::move(mic));
}

}  // namespace morvel::voice
