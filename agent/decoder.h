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
#include <filesystem>
#include <optional>
#include <string_view>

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

}  // namespace morvel::agent
