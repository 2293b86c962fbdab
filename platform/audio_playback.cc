// Playback streams on PulseAudio, over the connection of the sound layer.
#include "platform/audio_playback.h"

#include "platform/pulse_connection.h"

namespace morvel::platform::audio {
namespace {

using namespace pulse;

// The server holds about this much of what was written.
constexpr pa_usec_t kTargetBuffer = 40 * PA_USEC_PER_MSEC;

class PulsePlayback final : public PlaybackStream {
 public:
  PulsePlayback(std::shared_ptr<Connection> connection, PlaybackCallbacks callbacks, const Device& output)
      : callbacks_(std::move(callbacks)),
        format_{SampleFormat::F32, output.format.channels, output.format.rate},
        device_(output.id),
        stream_(std::move(connection), callbacks_.on_error, "the sound server ended the playback") {}

  const StreamFormat& format() const override { return format_; }

  // Under the loop's lock: the stream, made but not connected.
  Result<void> build() {
    sample_ = {PA_SAMPLE_FLOAT32NE, format_.rate, static_cast<uint8_t>(format_.channels)};
    MORVEL_TRY_VOID(stream_.make("morvel playback", sample_, "the device's format cannot be played"));
    pa_stream_set_write_callback(stream_.get(), &PulsePlayback::on_write, this);
    return {};
  }

  Result<void> start() override {
    Locked locked(stream_.connection().loop);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetBuffer, &sample_));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    return stream_.connected(pa_stream_connect_playback(stream_.get(), device_.c_str(), &attr,
                                                        PA_STREAM_ADJUST_LATENCY, nullptr, nullptr));
  }

 private:
  // Fills what the server asks for, in whole frames, in as many pieces as
  // its buffers come in.
  static void on_write(pa_stream* stream, size_t wanted, void* user) {
    auto* self = static_cast<PulsePlayback*>(user);
    const size_t frame = pa_frame_size(&self->sample_);
    wanted -= wanted % frame;
    while (wanted > 0) {
      void* data = nullptr;
      size_t bytes = wanted;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data)
        return self->stream_.report("writing to the sound server: ");
      bytes = std::min(bytes - bytes % frame, wanted);
      if (bytes == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      self->callbacks_.on_fill({static_cast<float*>(data), bytes / sizeof(float)});
      if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return self->stream_.report("writing to the sound server: ");
      wanted -= bytes;
    }
  }

  PlaybackCallbacks callbacks_;
  StreamFormat format_;
  std::string device_;
  pa_sample_spec sample_{};
  Stream stream_;  // last: released first, while the callbacks it calls still live
};

}  // namespace

Result<std::unique_ptr<PlaybackStream>> open_pulse_playback(std::shared_ptr<pulse::Connection> connection,
                                                            const Device& output, PlaybackCallbacks callbacks) {
  auto playback = std::make_unique<PulsePlayback>(connection, std::move(callbacks), output);
  {
    Locked locked(connection->loop);
    MORVEL_TRY_VOID(playback->build());
  }
  return playback;
}

}  // namespace morvel::platform::audio
