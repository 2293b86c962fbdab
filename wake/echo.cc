/*
 * Drives the echo library through a table of function pointers, one microphone chunk at a time.
 * take_far_audio moves far chunks from the command thread's queue into a 16 kHz ring and pushes
 * the echo-until deadline forward. echo_stage then cuts microphone audio into 160-sample frames,
 * rendering a far frame before capturing each one and holding back any partial frame. reset_echo
 * rebuilds the canceller and empties every buffer, and the measuring mode reads far companion
 * files and writes processed audio as float WAV files.
 */
#include "wake/echo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/fault.h"
#include "wake/events.h"
#include "wake/wave.h"

namespace morvel::wake {
namespace {


void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v & 0xFFFF));
  put_u16(out, static_cast<uint16_t>(v >> 16));
}

// b must exist before the comparison, and an error counts as not the same file; equivalent
// resolves links, so a link to the file matches.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  return std::filesystem::exists(b, error) && std::filesystem::equivalent(a, b, error);
}

}  // namespace

const EchoApi& EchoApi::library() {
  static const EchoApi api{morvel_echo_new, morvel_echo_free, morvel_echo_render, morvel_echo_capture,
                           morvel_echo_set_delay};
  return api;
}

std::optional<EchoCanceller> EchoCanceller::start(const EchoApi& api, bool linear) {
  EchoHandle* handle = api.create(16000, linear ? 1 : 0);
  if (!handle) return std::nullopt;
  return EchoCanceller(&api, handle);
}

EchoCanceller& EchoCanceller::operator=(EchoCanceller&& other) noexcept {
  if (this != &other) {
    // The current handle is freed before this object takes the other's; the source is then emptied
    // so only one destructor frees that handle.
    if (handle_) api_->destroy(handle_);
    api_ = other.api_;
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

EchoCanceller::~EchoCanceller() {
  if (handle_) api_->destroy(handle_);
}

void EchoCanceller::render(std::span<const float> far) {
  // Any length but 160 ends the program through fault; the library's return code is discarded.
  if (far.size() != kFrame) fault("a 10 ms frame");
  (void)api_->render(handle_, far.data());
}

void EchoCanceller::capture(std::span<float> frame) {
  if (frame.size() != kFrame) fault("a 10 ms frame");
  (void)api_->capture(handle_, frame.data());
}

bool linear_output_wanted() {
  const char* value = std::getenv("MORVEL_ECHO_OUTPUT");
  // Only the exact text "suppressed" turns linear output off; "Suppressed", "" or "suppressed "
  // keep it on.
  return !(value && std::strcmp(value, "suppressed") == 0);
}

bool start_echo(EchoPart& echo) {
  echo.canceller = EchoCanceller::start(*echo.api, linear_output_wanted());
  if (!echo.canceller) write_note("the echo canceller would not start: listening pauses during a summary");
  return echo.canceller.has_value();
}

void add_far_audio(EchoPart& echo, uint32_t rate, std::span<const float> samples) {
  if (rate == kRate) {
    echo.far_ring.insert(echo.far_ring.end(), samples.begin(), samples.end());
  } else {
    // Chunks at one rate form one stream; a new rate starts another.
    if (!echo.far_resampler || echo.far_resampler->input_rate() != rate) {
      // The old resampler goes first, so when make refuses a rate such as 0 the chunk is lost and
      // none is cached; a chunk at the same rate reuses it.
      echo.far_resampler.reset();
      echo.far_resampler = LinearResampler::make(rate);
      if (!echo.far_resampler) return;
    }
    const std::vector<float> resampled = echo.far_resampler->resample(samples, false);
    echo.far_ring.insert(echo.far_ring.end(), resampled.begin(), resampled.end());
  }
  // When capped, the ring keeps its newest 8000 samples, 0.5 s at 16 kHz.
  if (echo.cap_far_ring && echo.far_ring.size() > kFarRingCap)
    echo.far_ring.erase(echo.far_ring.begin(), echo.far_ring.end() - kFarRingCap);
}

void take_far_audio(EchoPart& echo, Instant now) {
  for (FarChunk& chunk : echo.far_queue->drain()) {
    add_far_audio(echo, chunk.rate, chunk.samples);
    echo.echo_until = now + kEchoHold;
  }
  // Far samples still waiting also renew the deadline, so a ring that never primes keeps
  // cancelling on.
  if (!echo.far_ring.empty()) echo.echo_until = now + kEchoHold;
}

std::vector<float> echo_stage(EchoPart& echo, std::span<const float> chunk, Instant now) {
  // Held-back samples come first, so nothing is lost when cancelling ends; 40 held and a 50-sample
  // chunk give 90 unchanged samples.
  if (!echo.canceller || !echo.echo_until || now >= *echo.echo_until) {
    echo.echo_until.reset();
    std::vector<float> out = std::move(echo.remainder);
    echo.remainder.clear();
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
  }
  // Priming needs 960 far samples (60 ms); once set, it holds while every frame finds 160, so
  // audio that follows on is rendered even below 960.
  if (echo.far_ring.size() >= kPrimeSamples) echo.primed = true;
  constexpr std::size_t kFrame = EchoCanceller::kFrame;
  echo.remainder.insert(echo.remainder.end(), chunk.begin(), chunk.end());
  // 500 new samples with none held give 480 out and keep 20.
  const std::size_t whole = echo.remainder.size() / kFrame * kFrame;
  std::vector<float> out(echo.remainder.begin(), echo.remainder.begin() + static_cast<std::ptrdiff_t>(whole));
  echo.remainder.erase(echo.remainder.begin(), echo.remainder.begin() + static_cast<std::ptrdiff_t>(whole));
  std::vector<float> far(kFrame);
  for (std::size_t at = 0; at < whole; at += kFrame) {
    if (echo.primed && echo.far_ring.size() >= kFrame) {
      std::copy_n(echo.far_ring.begin(), kFrame, far.begin());
      echo.far_ring.erase(echo.far_ring.begin(), echo.far_ring.begin() + kFrame);
    } else {
      // Short of far audio, silence is rendered and priming is lost, so the ring must fill to 960
      // again.
      echo.primed = false;
      std::fill(far.begin(), far.end(), 0.0f);
    }
    echo.canceller->render(far);
    echo.canceller->capture(std::span<float>(out).subspan(at, kFrame));
  }
  return out;
}

void reset_echo(EchoPart& echo) {
  // The new canceller exists before the assignment frees the old one; a refusal leaves none and
  // the stage passes audio through.
  std::optional<EchoCanceller> fresh = EchoCanceller::start(*echo.api, linear_output_wanted());
  echo.canceller = std::move(fresh);
  (void)echo.far_queue->drain();
  echo.far_ring.clear();
  echo.far_resampler.reset();
  echo.remainder.clear();
  echo.echo_until.reset();
  echo.primed = false;
  if (echo.dump) echo.dump->clear();
}

std::filesystem::path far_companion(const std::filesystem::path& measured) {
  std::filesystem::path far = measured;
  // "x.wav" and "x" both give "x.far.wav".
  return far.replace_extension("far.wav");
}

void load_far_companion(EchoPart& echo, const std::filesystem::path& measured) {
  std::optional<Wave> far = read_wave(far_companion(measured));
  if (!far) return;
  add_far_audio(echo, far->rate, far->samples);
  echo.primed = true;
}

std::string wav_bytes(std::span<const float> samples) {
  // Four bytes per sample after a 44-byte header, so two samples make 52 bytes.
  const auto data = static_cast<uint32_t>(samples.size() * 4);
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  put_u32(out, 36 + data);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 3);  // IEEE floating point
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 64000);
  put_u16(out, 4);
  put_u16(out, 32);
  out += "data";
  put_u32(out, data);
  const std::size_t at = out.size();
  out.resize(at + data);
  std::memcpy(out.data() + at, samples.data(), data);  // little-endian host
  return out;
}

void write_echo_dump(const std::filesystem::path& folder, const std::filesystem::path& measured,
                     std::span<const float> samples) {
  const std::filesystem::path target = folder / measured.filename();
  if (same_file(measured, target) || same_file(far_companion(measured), target)) {
    write_note("the echo dump would overwrite " + target.string() + ", which is being measured: not written");
    return;
  }
  // A ".part" file keeps a half-written dump off the target name until the rename.
  std::filesystem::path part = target;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    const std::string bytes = wav_bytes(samples);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open or to write fails here, and its part file is removed.
    if (!out.flush()) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return;
    }
  }
  std::error_code error;
  std::filesystem::rename(part, target, error);
  if (error) std::filesystem::remove(part, error);
}

}  // namespace morvel::wake
