// The sound layer on PulseAudio: one threaded main loop per connection; every
// call takes the loop's lock and waits for the server's answer there.
#include "platform/audio.h"

#include <mutex>

#include "core/utf8.h"
#include "platform/audio_playback.h"
#include "platform/pulse_connection.h"

namespace morvel::platform::audio {
namespace {

using namespace pulse;

// Any server sample format other than native signed 16-bit is reported as F32, so a device running
// in, say, 24-bit is listed as F32.
StreamFormat format_of(const pa_sample_spec& sample) {
  return {sample.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32, sample.channels, sample.rate};
}

// State shared by the three asynchronous queries in devices(): the loop to wake, the list the
// callbacks fill, and the server's default names, which are kept apart until they are checked
// against the lists.
struct Listing {
  pa_threaded_mainloop* loop;
  DeviceList* list;
  std::optional<std::string> default_input, default_output;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* listing = static_cast<Listing*>(user);
  // A nonzero eol ends the list (or reports an error); either way the loop is signalled so the
  // caller waiting for the query can go on.
  if (eol) return signal_loop(listing->loop);
  // Monitors have monitor_of_sink set to a sink's index, so only sources that are not monitors,
  // and only those with both a name and a description, become inputs.
  if (!info || info->monitor_of_sink != PA_INVALID_INDEX || !info->description || !info->name) return;
  listing->list->inputs.push_back({utf8_lossy(info->description), info->name, format_of(info->sample_spec)});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* listing = static_cast<Listing*>(user);
  if (eol) return signal_loop(listing->loop);
  if (!info || !info->description || !info->name) return;
  listing->list->outputs.push_back({utf8_lossy(info->description), info->name, format_of(info->sample_spec)});
}

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* listing = static_cast<Listing*>(user);
  if (info && info->default_source_name) listing->default_input = info->default_source_name;
  if (info && info->default_sink_name) listing->default_output = info->default_sink_name;
  // The server-info query has no end-of-list call, so this single callback signals the loop.
  signal_loop(listing->loop);
}

// The default is kept only if one of the listed devices has that id; a default source that is a
// monitor was never listed, so it gives nothing.
std::optional<std::string> listed(const std::vector<Device>& devices, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const Device& d : devices)
    if (d.id == *id) return id;
  return std::nullopt;
}

class PulseCapture final : public CaptureStream {
 public:
  PulseCapture(std::shared_ptr<Connection> connection, CaptureCallbacks callbacks, StreamFormat format)
      : callbacks_(std::move(callbacks)),
        format_(format),
        stream_(std::move(connection), callbacks_.on_error, "the sound server ended the recording") {}

  const StreamFormat& format() const override { return format_; }

  // Under the loop's lock.
  Result<void> start(const Device& input) {
    // Channels are narrowed to uint8_t, the width of the PulseAudio sample spec's channel field.
    const pa_sample_spec sample{PA_SAMPLE_FLOAT32NE, input.format.rate, static_cast<uint8_t>(input.format.channels)};
    MORVEL_TRY_VOID(stream_.make("morvel capture", sample, "the device's format cannot be recorded"));
    pa_stream_set_read_callback(stream_.get(), &PulseCapture::on_read, this);
    // Blocks of about 10 ms, as a sound card's own buffer would give; the
    // server's default for recording would hand over seconds at once.
    pa_buffer_attr attr;
    // A value of (uint32_t)-1 leaves that field to the server; only fragsize, the recording block
    // size, is chosen.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // For 48000 Hz stereo float, 10 ms is 480 frames of 8 bytes, so fragsize is 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample));
    // PA_STREAM_ADJUST_LATENCY asks the server to set the device's latency from these attributes,
    // so the small fragsize takes effect.
    return stream_.connected(pa_stream_connect_record(stream_.get(), input.id.c_str(), &attr, PA_STREAM_ADJUST_LATENCY));
  }

 private:
  static void on_read(pa_stream* stream, size_t, void* user) {
    auto* self = static_cast<PulseCapture*>(user);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      // An empty prefix is passed, so the report carries only whatever stream_ adds.
      if (pa_stream_peek(stream, &data, &bytes) < 0) return self->stream_.report("");
      // Nothing more is readable now; the next read callback resumes.
      if (bytes == 0) return;
      // A hole in the stream (data null) carries no samples.
      if (data && self->callbacks_.on_block) self->callbacks_.on_block({static_cast<const std::byte*>(data), bytes}, self->format_);
      // Holes are dropped as well as data; without the drop, the next peek would return the same
      // fragment and the loop would not end.
      pa_stream_drop(stream);
    }
  }

  CaptureCallbacks callbacks_;
  StreamFormat format_;
  Stream stream_;  // last: released first, while the callbacks it calls still live
};

class PulseServer final : public SoundServer {
 public:
  explicit PulseServer(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  Result<DeviceList> devices() override {
    DeviceList list;
    Listing listing{connection_->loop, &list, {}, {}};
    Locked locked(connection_->loop);
    pa_context* c = connection_->context;
    // The three queries run one after another under the lock; the || short-circuits, so after the
    // first failure the rest are not sent and the partial list is discarded.
    if (!finish(connection_->loop, pa_context_get_source_info_list(c, on_source, &listing)) ||
        !finish(connection_->loop, pa_context_get_sink_info_list(c, on_sink, &listing)) ||
        !finish(connection_->loop, pa_context_get_server_info(c, on_server, &listing)))
      return fail("listing the sound devices: " + connection_->reason());
    list.default_input = listed(list.inputs, listing.default_input);
    list.default_output = listed(list.outputs, listing.default_output);
    return list;
  }

  Result<std::unique_ptr<CaptureStream>> open_capture(const Device& input, CaptureCallbacks callbacks) override {
    // The same F32 format, rate and channels that start() puts in its sample spec, so what
    // format() reports matches the bytes delivered.
    const StreamFormat format{SampleFormat::F32, input.format.channels, input.format.rate};
    auto capture = std::make_unique<PulseCapture>(connection_, std::move(callbacks), format);
    {
      Locked locked(connection_->loop);
      MORVEL_TRY_VOID(capture->start(input));
    }
    return capture;
  }

  Result<std::unique_ptr<PlaybackStream>> open_playback(const Device& output, PlaybackCallbacks callbacks) override {
    return open_pulse_playback(connection_, output, std::move(callbacks));
  }

 private:
  std::shared_ptr<Connection> connection_;
};

// Only wakes the loop; connect() re-reads the context state itself each time it wakes.
void on_context_state(pa_context*, void* user) { signal_loop(static_cast<pa_threaded_mainloop*>(user)); }

}  // namespace

// A name match wins over the default, and the first match in list order is chosen; with two
// devices named "Headset" (ids b then c), wanted "Headset" gives b.
const Device* choose(const std::vector<Device>& devices, const std::optional<std::string>& default_id,
                     const std::optional<std::string>& wanted) {
  if (wanted)
    for (const Device& d : devices)
      if (d.name == *wanted) return &d;
  if (default_id)
    for (const Device& d : devices)
      if (d.id == *default_id) return &d;
  return nullptr;
}

Result<std::unique_ptr<SoundServer>> SoundServer::connect() {
  auto connection = std::make_shared<Connection>();
  connection->loop = pa_threaded_mainloop_new();
  if (!connection->loop) return fail("connecting to the sound server: its event loop could not be made");
  connection->context = pa_context_new(pa_threaded_mainloop_get_api(connection->loop), "morvel");
  if (!connection->context) return fail("connecting to the sound server: its context could not be made");
  // The state callback is set before connecting, so no state change after the connect call is
  // missed.
  pa_context_set_state_callback(connection->context, on_context_state, connection->loop);
  if (pa_threaded_mainloop_start(connection->loop) < 0)
    return fail("connecting to the sound server: its event thread did not start");
  // The lock is held from here on; pa_threaded_mainloop_wait releases it while waiting and takes
  // it back before returning.
  Locked locked(connection->loop);
  // A null server lets the library pick the user's server (PULSE_SERVER included);
  // PA_CONTEXT_NOAUTOSPAWN makes a missing server an error instead of starting one.
  if (pa_context_connect(connection->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail("connecting to the sound server: " + connection->reason());
  Deadline deadline(connection->loop);
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(connection->context);
    if (state == PA_CONTEXT_READY) break;
    // Failed and terminated states are not good: the connection is over, so the reason is
    // reported.
    if (!PA_CONTEXT_IS_GOOD(state)) return fail("connecting to the sound server: " + connection->reason());
    // Checked each time the loop wakes the wait below, so a server that never becomes ready ends
    // with "it did not answer".
    if (deadline.passed()) return fail("connecting to the sound server: it did not answer");
    pa_threaded_mainloop_wait(connection->loop);
  }
  return std::unique_ptr<SoundServer>(new PulseServer(std::move(connection)));
}

}  // namespace morvel::platform::audio
