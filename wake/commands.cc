/*
 * Turns the agent's command lines into effects the listening loop can read: command words set the
 * shared atomic command state, and far lines are decoded from Base64 PCM and pushed onto a
 * mutex-guarded FarQueue. read_wake_commands runs on its own thread, checks each line is UTF-8 and
 * cleans it before apply_command_line matches it. The loop later takes everything queued at once
 * with drain.
 */
#include "wake/commands.h"

#include <chrono>
#include <charconv>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/utf8.h"
#include "voice/commands.h"

namespace morvel::wake {

double FarQueue::seconds(const FarChunk& chunk) {
  // A rate of 0 can never be brought to 16 kHz; it is counted as 16 kHz so
  // that such chunks still fall under the limit.
  const double rate = chunk.rate ? chunk.rate : 16000.0;
  return static_cast<double>(chunk.samples.size()) / rate;
}

void FarQueue::push(FarChunk chunk) {
  std::lock_guard guard(lock_);
  // The cap is 2 s of samples at the chunk's own rate (96000 at 48 kHz); a longer chunk keeps only
  // its newest samples, so a single chunk never exceeds the limit.
  const std::size_t cap = static_cast<std::size_t>(kMaxSeconds * (chunk.rate ? chunk.rate : 16000));
  if (chunk.samples.size() > cap) chunk.samples.erase(chunk.samples.begin(), chunk.samples.end() - cap);
  queued_seconds_ += seconds(chunk);
  chunks_.push_back(std::move(chunk));
  // Oldest chunks go first, but the newest always stays; thirty 0.1 s chunks at 16 kHz leave
  // twenty, since the 21st lifts the sum to 2.1 s.
  while (chunks_.size() > 1 && queued_seconds_ > kMaxSeconds + 1e-9) {  // sums of tenths are not exact
    queued_seconds_ -= seconds(chunks_.front());
    chunks_.pop_front();
  }
}

std::vector<FarChunk> FarQueue::drain() {
  std::lock_guard guard(lock_);
  std::vector<FarChunk> out(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
  chunks_.clear();
  queued_seconds_ = 0.0;
  return out;
}

std::optional<FarChunk> parse_far_line(std::string_view line) {
  if (!line.starts_with("far ")) return std::nullopt;
  std::string_view rest = line.substr(4);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rate_text = rest.substr(0, space);
  // from_chars takes no sign, so one "+" is stripped by hand; the digit check then rejects "-", a
  // second "+" or leading blanks.
  if (rate_text.starts_with('+')) rate_text.remove_prefix(1);
  if (rate_text.empty() || rate_text.front() < '0' || rate_text.front() > '9') return std::nullopt;
  uint32_t rate = 0;
  const auto [end, error] = std::from_chars(rate_text.data(), rate_text.data() + rate_text.size(), rate);
  // Values past 32 bits, such as 4294967296, and any trailing text are both refused here.
  if (error != std::errc{} || end != rate_text.data() + rate_text.size()) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = base64_decode(trim_unicode_space(rest.substr(space + 1)));
  if (!bytes) return std::nullopt;
  FarChunk chunk{.rate = rate, .samples = {}};
  chunk.samples.reserve(bytes->size() / 2);
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    // Low byte first: 0x00,0x80 gives 0x8000, read as -32768 and scaled to -1.0; 0xFF,0x7F gives
    // 32767/32768.
    const auto sample = static_cast<int16_t>(static_cast<uint16_t>((*bytes)[i] | (*bytes)[i + 1] << 8));
    chunk.samples.push_back(static_cast<float>(sample) / 32768.0f);
  }
  return chunk;
}

void apply_command_line(std::string_view line, CommandState& state, FarQueue& far) {
  // Words match exactly, case included; any other line that is not a far line is ignored.
  if (line == "stop") {
    state.set(Command::Stop);
  } else if (line == "pause") {
    state.set(Command::Pause);
  } else if (line == "resume") {
    state.set(Command::Listen);
  } else if (std::optional<FarChunk> chunk = parse_far_line(line)) {
    far.push(std::move(*chunk));
  }
}

void read_wake_commands(int fd, CommandState& state, FarQueue& far) {
  // Lines over the reader's limit (1 MiB) are read past and dropped.
  voice::LineReader reader(fd);
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case voice::LineReader::Status::End:
        state.set(Command::Stop);
        return;
      case voice::LineReader::Status::Error:
        state.set(Command::Stop);
        // Reading goes on; a descriptor that keeps failing is not spun on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      case voice::LineReader::Status::Line:
        // A bad line stops listening without ending the thread, so a later "resume" can bring back
        // Listen.
        if (!is_valid_utf8(line)) {
          state.set(Command::Stop);
          continue;
        }
        apply_command_line(voice::clean_command_line(line), state, far);
        break;
    }
  }
}

}  // namespace morvel::wake
