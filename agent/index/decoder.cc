#include "agent/index/decoder.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/fault.h"
#include "core/log.h"
#include "core/process.h"
#include "platform/executable.h"
#include "proto/message.h"
#include "scan/heic.h"

namespace morvel::agent {

std::optional<std::filesystem::path> decode_helper_path() {
  if (const char* env = std::getenv("MORVEL_DECODE")) return std::filesystem::path(env);
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path() / "morvel-decode";
}

bool probe_output_says_heic(std::string_view output) {
  auto value = proto::parse_json_line(output);
  if (!value || !value->is_object()) return false;
  auto heic = value->find("heic");
  return heic != value->end() && heic->is_boolean() && heic->get<bool>();
}

bool probe_decoder(const std::filesystem::path& helper, std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.argv = {helper.string(), "--probe"};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  auto child = Process::spawn(o);
  if (!child) return false;
  // On time-out read_all kills and reaps the helper itself.
  auto output = child->read_all(limit);
  return output && probe_output_says_heic(output->out);
}

std::optional<std::filesystem::path> probe_decode_helper(std::chrono::milliseconds limit) {
  auto helper = decode_helper_path();
  std::error_code ec;
  if (!helper || !std::filesystem::is_regular_file(*helper, ec)) {
    log_event(LogLevel::Warn, "morvel_agent::decoder", "the decode helper is missing: HEIC is not decoded");
    return std::nullopt;
  }
  if (!probe_decoder(*helper, limit)) {
    log_event(LogLevel::Info, "morvel_agent", "this system has no HEIC decoder: HEIC is not decoded");
    return std::nullopt;
  }
  return helper;
}

}  // namespace morvel::agent

namespace morvel::agent {

void stop_idle_decoders(DecoderPool& pool, std::chrono::steady_clock::time_point now) {
  std::vector<RunningDecoder> stopping;
  {
    std::lock_guard lock(pool.lock);
    auto keep = pool.idle.begin();
    for (auto& d : pool.idle) {
      if (now - d.last_use >= kDecoderIdleLimit) stopping.push_back(std::move(d));
      else *keep++ = std::move(d);
    }
    pool.idle.erase(keep, pool.idle.end());
  }
  // Outside the lock: closing the input ends a helper, and a helper that
  // does not end is killed and reaped when its Process goes.
  for (auto& d : stopping) d.process.close_stdin();
}

void reap_idle_decoders(std::weak_ptr<DecoderPool> pool, std::chrono::milliseconds tick) {
  for (;;) {
    std::this_thread::sleep_for(tick);
    auto live = pool.lock();
    if (!live) return;
    stop_idle_decoders(*live, std::chrono::steady_clock::now());
  }
}

std::shared_ptr<DecoderPool> start_decoder_pool(const std::filesystem::path& helper) {
  auto pool = std::make_shared<DecoderPool>(helper);
  try {
    std::thread(reap_idle_decoders, std::weak_ptr<DecoderPool>(pool), std::chrono::milliseconds(5000)).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  // The hook keeps the pool alive for the life of the process.
  scan::install_heic_decoder([pool](const std::filesystem::path& path, uint32_t) -> Result<scan::RgbImage> {
    // Decoding through the helpers arrives with the indexing passes, which
    // are the only callers; until then a HEIC photo reads as undecodable.
    return fail("decoding " + path.string() + " through the decode helper is not available yet");
  });
  // Only a hook that decodes may be announced: once it does, this is where
  // the agent logs INFO "HEIC is decoded with the system's decoder".
  return pool;
}

}  // namespace morvel::agent
