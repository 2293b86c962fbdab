// The speech as a WAV file: 16-bit mono PCM at 24000 Hz.
#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace morvel::speak {

// The whole file: the 44-byte header, then each sample as pcm16().
std::string wav_bytes(std::span<const float> samples);

// Writes the file next to `path` as "<path>.part" and renames it into place,
// so a failure never leaves a half-written file; a new file gets mode 0666
// less the umask, a replaced one keeps its mode. Fails with
// "writing <path>: <why>".
Result<void> write_wav(const std::string& path, std::span<const float> samples);

}  // namespace morvel::speak
