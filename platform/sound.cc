#include "platform/sound.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/utf8.h"

namespace morvel::platform::sound {

namespace {

// One exchange with the server on a loop of its own: the answers still
// awaited and whether it was given up. `start` asks the first questions once
// the connection is ready.
struct Exchange {
  pa_mainloop* loop = nullptr;
  int pending = 0;
  bool failed = false;
  virtual ~Exchange() = default;
  virtual void start(pa_context* context) = 0;

  void answered() {
    if (--pending == 0) pa_mainloop_quit(loop, 0);
  }
  void give_up() {
    failed = true;
    pa_mainloop_quit(loop, 1);
  }
};

// What one probe gathers: the devices with their server indexes until they
// are put in order.
struct Probe final : Exchange {
  std::vector<std::pair<uint32_t, Device>> inputs;
  std::vector<std::pair<uint32_t, Device>> outputs;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  void start(pa_context* context) override;
};

// Unmuting one source: the writes go out as soon as the first answer shows
// what needs clearing, and the second read, queued behind them on the same
// connection, sees their effect.
struct Unmuting final : Exchange {
  std::string id;
  bool found = false;
  bool still_muted = true;
  void start(pa_context* context) override;
};

std::string text(const char* value) { return value ? utf8_lossy(value) : std::string(); }

bool silent(const pa_cvolume& volume) {
  if (volume.channels == 0) return false;
  for (uint8_t c = 0; c < volume.channels; ++c)
    if (volume.values[c] > PA_VOLUME_MUTED) return false;
  return true;
}

std::optional<std::string> optional_text(const char* value) {
  if (!value || !*value) return std::nullopt;
  return text(value);
}

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* probe = static_cast<Probe*>(user);
  if (info) {
    probe->default_input = optional_text(info->default_source_name);
    probe->default_output = optional_text(info->default_sink_name);
  }
  probe->answered();
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* probe = static_cast<Probe*>(user);
  if (eol) return probe->answered();
  if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
  probe->inputs.push_back({info->index, Device{text(info->name), text(info->description),
                                               info->mute != 0 || silent(info->volume)}});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* probe = static_cast<Probe*>(user);
  if (eol) return probe->answered();
  if (!info) return;
  probe->outputs.push_back({info->index, Device{text(info->name), text(info->description), false}});
}

void ask(Exchange& exchange, pa_operation* op) {
  if (!op) return exchange.give_up();
  ++exchange.pending;
  pa_operation_unref(op);
}

bool muted(const pa_source_info& info) { return info.mute != 0 || silent(info.volume); }

void on_unmuted_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* unmuting = static_cast<Unmuting*>(user);
  if (eol) return unmuting->answered();
  if (info) unmuting->still_muted = muted(*info);
}

void on_muted_source(pa_context* context, const pa_source_info* info, int eol, void* user) {
  auto* unmuting = static_cast<Unmuting*>(user);
  if (eol) return unmuting->answered();
  if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
  unmuting->found = true;
  // A write that fails shows in the second read; its own result says no more.
  if (info->mute) {
    if (pa_operation* op = pa_context_set_source_mute_by_name(context, unmuting->id.c_str(), 0, nullptr, nullptr))
      pa_operation_unref(op);
  }
  pa_cvolume volume = info->volume;
  bool raised = false;
  for (uint8_t c = 0; c < volume.channels; ++c) {
    if (volume.values[c] > PA_VOLUME_MUTED) continue;
    volume.values[c] = PA_VOLUME_NORM / 4 * 3;
    raised = true;
  }
  if (raised) {
    if (pa_operation* op = pa_context_set_source_volume_by_name(context, unmuting->id.c_str(), &volume, nullptr, nullptr))
      pa_operation_unref(op);
  }
  ask(*unmuting, pa_context_get_source_info_by_name(context, unmuting->id.c_str(), on_unmuted_source, unmuting));
}

void Probe::start(pa_context* context) {
  ask(*this, pa_context_get_server_info(context, on_server, this));
  ask(*this, pa_context_get_source_info_list(context, on_source, this));
  ask(*this, pa_context_get_sink_info_list(context, on_sink, this));
}

void Unmuting::start(pa_context* context) {
  ask(*this, pa_context_get_source_info_by_name(context, id.c_str(), on_muted_source, this));
}

void on_state(pa_context* context, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: exchange->start(context); break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: exchange->give_up(); break;
    default: break;
  }
}

void on_time_up(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
  static_cast<Exchange*>(user)->give_up();
}

// Runs the exchange to its end, to its failure or to the limit; false unless
// every answer came.
bool run(Exchange& exchange, std::chrono::milliseconds limit) {
  exchange.loop = pa_mainloop_new();
  if (!exchange.loop) return false;
  pa_mainloop_api* api = pa_mainloop_get_api(exchange.loop);
  pa_context* context = pa_context_new(api, "morvel sound devices");
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  pa_time_event* deadline = api->time_new(api, &when, on_time_up, &exchange);
  if (context) {
    pa_context_set_state_callback(context, on_state, &exchange);
    // Asking about devices must never bring up a server of its own for the user.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
      pa_mainloop_run(exchange.loop, nullptr);
    else
      exchange.failed = true;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  } else {
    exchange.failed = true;
  }
  api->time_free(deadline);
  pa_mainloop_free(exchange.loop);
  exchange.loop = nullptr;
  return !exchange.failed;
}

std::vector<Device> in_index_order(std::vector<std::pair<uint32_t, Device>> devices) {
  std::ranges::stable_sort(devices, {}, &std::pair<uint32_t, Device>::first);
  std::vector<Device> out;
  for (auto& [_, device] : devices) out.push_back(std::move(device));
  return out;
}

}  // namespace

Sound probe(std::chrono::milliseconds limit) {
  Probe probe;
  if (!run(probe, limit)) return {};
  return Sound{in_index_order(std::move(probe.inputs)), in_index_order(std::move(probe.outputs)),
               std::move(probe.default_input), std::move(probe.default_output)};
}

Unmute unmute_input(const std::string& id, std::chrono::milliseconds limit) {
  Unmuting unmuting;
  unmuting.id = id;
  bool answered = run(unmuting, limit);
  if (!unmuting.found) return Unmute::NotConnected;
  return answered && !unmuting.still_muted ? Unmute::Unmuted : Unmute::StayedMuted;
}

}  // namespace morvel::platform::sound
