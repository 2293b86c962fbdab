#include "agent/index/decoder.h"

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/fault.h"
#include "core/log.h"
#include "core/process.h"
#include "core/thread_name.h"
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

namespace {

using Clock = std::chrono::steady_clock;

// Puts the helper's place back: after a failure nobody owns it any more, so
// a waiting borrower may start a new one.
void settle_lent(DecoderPool& pool) {
  {
    std::lock_guard lock(pool.lock);
    --pool.lent;
  }
  pool.waiters.notify_one();
}

// A helper that answered as it should waits for the next photo.
void give_back(DecoderPool& pool, DecodeHelper helper) {
  helper.last_use = Clock::now();
  {
    std::lock_guard lock(pool.lock);
    pool.idle.push_back(std::move(helper));
    --pool.lent;
  }
  pool.waiters.notify_one();
}

// SIGKILL, then end of input, then reaped; the pipes close with it.
void release(DecodeHelper& helper) {
  helper.process.kill();
  helper.process.close_stdin();
  helper.process.wait();
}

// Lends an idle helper, or the right to start one; waits while all are out.
std::optional<DecodeHelper> borrow(DecoderPool& pool) {
  std::unique_lock lock(pool.lock);
  for (;;) {
    if (!pool.idle.empty()) {
      DecodeHelper helper = std::move(pool.idle.back());
      pool.idle.pop_back();
      ++pool.lent;
      return helper;
    }
    if (pool.lent < kMaxDecoders) {
      ++pool.lent;
      return std::nullopt;
    }
    pool.waiters.wait(lock);
  }
}

Result<DecodeHelper> start_helper(const DecoderPool& pool) {
  SpawnOptions o;
  o.argv = {pool.helper.string()};
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  MORVEL_TRY(Process process, Process::spawn(o));
  return DecodeHelper{std::move(process), Clock::now()};
}

// A non-negative whole number under `key`, its low 32 bits.
std::optional<uint32_t> answer_number(const proto::Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  const int64_t value = it->get<int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A read that failed because the answer limit passed says so.
Error too_late(const DecoderPool& pool, DecodeHelper& helper, Error error) {
  if (!helper.process.timed_out()) return error;
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(pool.answer_limit).count();
  std::ostringstream text;
  text << "the decoder did not answer within " << seconds << " s";
  return Error(text.str());
}

// Writes `request` and reads its answer line, which must say "ok"; the
// failure's own text when it says why not.
Result<proto::Json> ask_line(DecoderPool& pool, DecodeHelper& helper, const proto::Json& request,
                             Clock::time_point deadline) {
  MORVEL_TRY_VOID(helper.process.write(proto::json_text(request) + "\n"));
  auto line = helper.process.read_line(deadline);
  if (!line) return std::unexpected(too_late(pool, helper, line.error()));
  if (!*line) return fail("the decoder stopped: a crash, or a photo that took too long");
  auto answer = proto::parse_json_line(**line);
  if (!answer) return std::unexpected(answer.error());
  const auto ok = answer->is_object() ? answer->find("ok") : answer->end();
  if (!answer->is_object() || ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
    if (answer->is_object()) {
      auto error = answer->find("error");
      if (error != answer->end() && error->is_string()) return fail(error->get<std::string>());
    }
    return fail("the decoder refused it");
  }
  return std::move(*answer);
}

// The size the photo claims, asked of the helper before anything is
// decoded.
Result<std::pair<uint32_t, uint32_t>> ask_size(DecoderPool& pool, DecodeHelper& helper,
                                               const std::filesystem::path& photo) {
  proto::Json request = {{"path", photo.string()}, {"size", true}};
  MORVEL_TRY(proto::Json answer, ask_line(pool, helper, request, Clock::now() + pool.answer_limit));
  auto width = answer_number(answer, "width");
  auto height = answer_number(answer, "height");
  if (!width || !height) return fail("the decoder did not tell the photo's size");
  return std::pair{*width, *height};
}

// Steps 2 to 9 with a lent helper: the request, the answer line, the frame.
// With `memory`, the helper maps no more than that for the decode, whatever
// picture the file turns out to hold.
Result<scan::RgbImage> ask(DecoderPool& pool, DecodeHelper& helper, const std::filesystem::path& photo,
                           uint32_t max_side, uint64_t memory) {
  const auto deadline = Clock::now() + pool.answer_limit;
  proto::Json request = {{"max", max_side}, {"path", photo.string()}};
  if (memory > 0) request["memory"] = memory;
  MORVEL_TRY(proto::Json answer, ask_line(pool, helper, request, deadline));
  auto width = answer_number(answer, "width");
  if (!width) return fail("no width");
  auto height = answer_number(answer, "height");
  if (!height) return fail("no height");
  // In 64 bits before anything is allocated: the product of two 32-bit
  // sides does not fit in 32.
  const uint64_t pixels = uint64_t{*width} * uint64_t{*height};
  if (pixels > kMaxFramePixels)
    return fail("the decoder answered " + std::to_string(*width) + "x" + std::to_string(*height) +
                ", larger than asked");

  scan::RgbImage image;
  image.width = *width;
  image.height = *height;
  image.longest = answer_number(answer, "longest");
  image.rgb.resize(pixels * 3);
  auto frame = helper.process.read_exact_into(image.rgb, deadline);
  if (!frame) return std::unexpected(too_late(pool, helper, frame.error()));
  return image;
}

// Runs `use` with a lent helper (an idle one, or one started for it).
// Any failure stops the helper, which may be in any state then; one that
// answered as it should waits for the next photo.
template <typename Use>
auto with_helper(DecoderPool& pool, Use&& use) -> decltype(use(std::declval<DecodeHelper&>())) {
  std::optional<DecodeHelper> helper = borrow(pool);
  if (!helper) {
    auto started = start_helper(pool);
    if (!started) {
      settle_lent(pool);
      return std::unexpected(started.error());
    }
    helper = std::move(*started);
  }
  auto result = use(*helper);
  if (!result) {
    settle_lent(pool);
    release(*helper);
    return result;
  }
  give_back(pool, std::move(*helper));
  return result;
}

}  // namespace

Result<scan::RgbImage> decode_with_helper(DecoderPool& pool, const std::filesystem::path& photo, uint32_t max_side,
                                          const scan::HeicReserve& reserve) {
  uint64_t memory = 0;
  if (reserve) {
    // No helper is held while the memory is waited for: the holders of the
    // budget may be waiting for a helper themselves.
    MORVEL_TRY(auto size, with_helper(pool, [&](DecodeHelper& helper) { return ask_size(pool, helper, photo); }));
    MORVEL_TRY(memory, reserve(size.first, size.second));
  }
  return with_helper(pool, [&](DecodeHelper& helper) { return ask(pool, helper, photo, max_side, memory); });
}

void stop_idle_decoders(DecoderPool& pool, std::chrono::steady_clock::time_point now,
                        std::chrono::milliseconds idle_limit) {
  // Under the lock: a borrower must not take a helper that is being stopped.
  std::lock_guard lock(pool.lock);
  auto keep = pool.idle.begin();
  for (auto& helper : pool.idle) {
    if (now - helper.last_use >= idle_limit) release(helper);
    else *keep++ = std::move(helper);
  }
  pool.idle.erase(keep, pool.idle.end());
}

void reap_idle_decoders(std::weak_ptr<DecoderPool> pool, std::chrono::milliseconds tick,
                        std::chrono::milliseconds idle_limit) {
  for (;;) {
    {
      auto live = pool.lock();
      if (!live) return;
      stop_idle_decoders(*live, Clock::now(), idle_limit);
    }
    std::this_thread::sleep_for(tick);
  }
}

std::shared_ptr<DecoderPool> start_decoder_pool(const std::filesystem::path& helper) {
  auto pool = std::make_shared<DecoderPool>(helper);
  try {
    std::thread([weak = std::weak_ptr<DecoderPool>(pool)] {
      set_thread_name("decoder-reaper");
      reap_idle_decoders(weak);
    }).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  // The hook keeps the pool alive for the life of the process.
  scan::install_heic_decoder(
      [pool](const std::filesystem::path& path, uint32_t max_side, const scan::HeicReserve& reserve) {
        return decode_with_helper(*pool, path, max_side, reserve);
      });
  log_event(LogLevel::Info, "morvel_agent", "HEIC is decoded with the system's decoder");
  return pool;
}

}  // namespace morvel::agent
