#include "platform/sound.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/utf8.h"

namespace morvel::platform::sound {

namespace {

// What one probe gathers on its own loop: the answers still awaited, and the
// devices with their server indexes until they are put in order.
struct Probe {
  pa_mainloop* loop = nullptr;
  int pending = 0;
  bool failed = false;
  std::vector<std::pair<uint32_t, Device>> inputs;
  std::vector<std::pair<uint32_t, Device>> outputs;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;

  void answered() {
    if (--pending == 0) pa_mainloop_quit(loop, 0);
  }
  void give_up() {
    failed = true;
    pa_mainloop_quit(loop, 1);
  }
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

void ask(Probe& probe, pa_operation* op) {
  if (!op) return probe.give_up();
  ++probe.pending;
  pa_operation_unref(op);
}

void on_state(pa_context* context, void* user) {
  auto* probe = static_cast<Probe*>(user);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      ask(*probe, pa_context_get_server_info(context, on_server, probe));
      ask(*probe, pa_context_get_source_info_list(context, on_source, probe));
      ask(*probe, pa_context_get_sink_info_list(context, on_sink, probe));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: probe->give_up(); break;
    default: break;
  }
}

void on_time_up(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
  static_cast<Probe*>(user)->give_up();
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
  probe.loop = pa_mainloop_new();
  if (!probe.loop) return {};
  pa_mainloop_api* api = pa_mainloop_get_api(probe.loop);
  pa_context* context = pa_context_new(api, "morvel sound devices");
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  pa_time_event* deadline = api->time_new(api, &when, on_time_up, &probe);
  if (context) {
    pa_context_set_state_callback(context, on_state, &probe);
    // A probe must never bring up a server of its own for the user.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
      pa_mainloop_run(probe.loop, nullptr);
    else
      probe.failed = true;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  } else {
    probe.failed = true;
  }
  api->time_free(deadline);
  pa_mainloop_free(probe.loop);
  if (probe.failed) return {};
  return Sound{in_index_order(std::move(probe.inputs)), in_index_order(std::move(probe.outputs)),
               std::move(probe.default_input), std::move(probe.default_output)};
}

}  // namespace morvel::platform::sound
