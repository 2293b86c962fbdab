// Whether this system can decode HEIC: the decode helper is asked once at
// start-up with "--probe", and the agent decodes HEIC and HEIF through it only
// when it answers {"heic":true}.
//
//   if (auto helper = probe_decode_helper()) { /* make the decoder pool for *helper */ }
//
// A helper that hangs cannot hold start-up: the probe has a time limit, after
// which the helper is killed and reaped and the agent goes on without HEIC.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "scan/heic.h"

namespace morvel::agent {

inline constexpr std::chrono::milliseconds kProbeTimeLimit{10'000};

// MORVEL_DECODE when set (any value), else "morvel-decode" beside the agent's
// executable; nothing when the executable's path is unknown.
std::optional<std::filesystem::path> decode_helper_path();

// Whether the probe's whole output is one JSON object, followed by nothing but
// white space, whose "heic" holds the value true.
bool probe_output_says_heic(std::string_view output);

// Runs the helper once with "--probe", an empty standard input and its
// standard error dropped, and reads its answer within `limit`. False for any
// other outcome than {"heic":true}: it could not run, did not answer in time,
// or answered otherwise. Its exit status is not looked at.
bool probe_decoder(const std::filesystem::path& helper, std::chrono::milliseconds limit = kProbeTimeLimit);

// The start-up step: finds the helper and probes it, logging why HEIC is not
// decoded when it is not; gives the helper's path when it answered
// {"heic":true}.
std::optional<std::filesystem::path> probe_decode_helper(std::chrono::milliseconds limit = kProbeTimeLimit);

// The decode helpers that decode HEIC and HEIF photos, made once after a
// good probe. It starts with no running helper; decoding through it starts
// them as photos need them, at most `kMaxDecoders`, and reuses them.
//
//   auto pool = std::make_shared<DecoderPool>(helper);
//   MORVEL_TRY(scan::RgbImage image, decode_with_helper(*pool, photo, 2048, reserve));
inline constexpr std::size_t kMaxDecoders = 4;
inline constexpr std::chrono::seconds kDecoderIdleLimit{60};
inline constexpr std::chrono::seconds kReaperTick{30};
// The helper ends a decode after 30 s itself; a helper that neither answers
// nor ends within this is killed, so it never holds a worker for good.
inline constexpr std::chrono::seconds kDecoderAnswerLimit{35};
// The most pixels a frame may have (2048 × 2048): a larger answer is a
// helper that did not do as asked, refused before anything is allocated.
inline constexpr uint64_t kMaxFramePixels = 4'194'304;

// One running helper. Dropping it kills and reaps the process.
struct DecodeHelper {
  Process process;
  std::chrono::steady_clock::time_point last_use;
};

struct DecoderPool {
  explicit DecoderPool(std::filesystem::path helper, std::chrono::milliseconds answer_limit = kDecoderAnswerLimit)
      : helper(std::move(helper)), answer_limit(answer_limit) {}

  const std::filesystem::path helper;
  const std::chrono::milliseconds answer_limit;  // for the answer line and its frame together
  std::mutex lock;                       // "decoder pool": guards idle and lent
  std::vector<DecodeHelper> idle;        // a stack: the helper returned last is lent first
  std::size_t lent = 0;                  // helpers out with a photo; idle + lent <= kMaxDecoders
  std::condition_variable waiters;       // borrowers waiting while every helper is lent
};

// Decodes one HEIC or HEIF photo with a helper of the pool, scaled to at
// most `max_side` on its longest side. With `reserve`, the helper is first
// asked the size the photo claims, and `reserve` takes it before the decode
// is asked for: the helper holds the whole picture while it decodes, and
// maps no more than the bytes `reserve` set aside, so a file whose picture
// is larger than it claims fails rather than taking more. A
// refusal by `reserve` is the decode's failure, and the helper is kept. Any
// other failure stops the helper that had the photo; a failed decode never
// holds up the next one. Safe to call from many threads at once.
Result<scan::RgbImage> decode_with_helper(DecoderPool& pool, const std::filesystem::path& photo, uint32_t max_side,
                                          const scan::HeicReserve& reserve = {});

// Kills and reaps the idle helpers last used `idle_limit` or longer before
// `now`, keeping the others in their order.
void stop_idle_decoders(DecoderPool& pool, std::chrono::steady_clock::time_point now,
                        std::chrono::milliseconds idle_limit = kDecoderIdleLimit);

// Body of the detached reaper thread: every `tick` stops idle helpers, and
// ends once the pool is gone.
void reap_idle_decoders(std::weak_ptr<DecoderPool> pool, std::chrono::milliseconds tick = kReaperTick,
                        std::chrono::milliseconds idle_limit = kDecoderIdleLimit);

// Makes the pool for a helper that passed the probe, starts its reaper and
// installs the process-wide HEIC decoder that decodes through it. Runs once,
// on the start-up thread.
std::shared_ptr<DecoderPool> start_decoder_pool(const std::filesystem::path& helper);

}  // namespace morvel::agent
