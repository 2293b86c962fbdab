/*
 * Connects to the sound server, picks an output device and opens a playback stream whose
 * audio-thread callback pulls samples from a shared OutputFeed. open_speech_output builds the
 * Parts, and nothing plays until play_samples runs. play_samples converts samples to the stream's
 * rate and queues them on the feed. On the first call only, it also starts the stream, prints
 * "speaking" and detaches the played-block reporter if one was asked for. finish_playback hands
 * the wait to the feed, so calls go open, then play, then finish.
 */
#include "speak/speech_output.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/utf8.h"
#include "platform/audio.h"
#include "platform/audio_playback.h"
#include "speak/events.h"
#include "speak/output_feed.h"
#include "speak/played.h"
#include "speak/samples.h"

namespace morvel::speak {

namespace audio = platform::audio;

struct SpeechOutput::Parts {
  std::unique_ptr<audio::SoundServer> server;
  std::shared_ptr<OutputFeed> feed;  // shared with the audio thread's callback
  std::unique_ptr<audio::PlaybackStream> stream;
  // The played blocks, for the reporter that starts once "speaking" is out,
  // so that no "played" line comes before it.
  std::optional<Receiver<PlayedBlock>> played;
  // Set by the first play_samples, so later calls only queue samples.
  bool started = false;
};

SpeechOutput::SpeechOutput(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SpeechOutput::SpeechOutput(SpeechOutput&&) noexcept = default;
SpeechOutput& SpeechOutput::operator=(SpeechOutput&&) noexcept = default;
SpeechOutput::~SpeechOutput() = default;

namespace {

// MORVEL_OUTPUT, when set to UTF-8 text.
std::optional<std::string> wanted_output() {
  const char* value = std::getenv("MORVEL_OUTPUT");
  // An unset or non-UTF-8 value gives choose no name to look for.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void on_speaker_error(std::string_view error) {
  std::string line = "speaker error: " + std::string(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Result<SpeechOutput> open_speech_output(StopFlag stop, bool report_played_blocks) {
  auto output = std::make_unique<SpeechOutput::Parts>();
  MORVEL_TRY(output->server, audio::SoundServer::connect());
  MORVEL_TRY(audio::DeviceList devices, output->server->devices());
  const audio::Device* device = audio::choose(devices.outputs, devices.default_output, wanted_output());
  if (!device) return fail("no output device");
  // These checks keep a zero channel count or rate from reaching the feed and the rate conversion.
  if (device->format.channels == 0) return fail("channel count must be at least 1");
  if (device->format.rate == 0) return fail("sample rate must be at least 1 Hz");

  std::optional<Sender<PlayedBlock>> played;
  if (report_played_blocks) {
    // The sender goes into the feed and the receiver waits in Parts until the stream starts.
    auto [tx, rx] = make_bounded_channel<PlayedBlock>(kPlayedBacklog);
    played = std::move(tx);
    output->played = std::move(rx);
  }
  output->feed = std::make_shared<OutputFeed>(std::move(stop), device->format.channels, std::move(played));

  audio::PlaybackCallbacks callbacks;
  // The callback holds its own reference to the feed, which it shares with Parts.
  callbacks.on_fill = [feed = output->feed](std::span<float> buffer) { fill_output(*feed, buffer); };
  callbacks.on_error = on_speaker_error;
  MORVEL_TRY(output->stream, output->server->open_playback(*device, std::move(callbacks)));
  return SpeechOutput(std::move(output));
}

void play_samples(SpeechOutput& speech_output, std::span<const float> samples) {
  SpeechOutput::Parts& output = speech_output.parts();
  // The stream's rate drives both the conversion and the reporter's timing.
  const uint32_t rate = output.stream->format().rate;
  queue_samples(*output.feed, to_device_rate(samples, rate));
  if (output.started) return;
  // The flag is set before start, so only one call can attempt it.
  output.started = true;
  if (Result<void> started = output.stream->start(); !started) exit_speaker_failed(started.error().text());
  print_speak_event("speaking");
  // Never joined: it waits on the channel until the process ends.
  if (output.played) std::thread(report_played, std::move(*output.played), rate).detach();
  // Leaves Parts with no receiver, whether or not a reporter was started.
  output.played.reset();
}

void finish_playback(SpeechOutput& output) { finish_playback(*output.parts().feed); }

}  // namespace morvel::speak
