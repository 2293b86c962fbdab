/*
 * Turns the bytes of a RIFF/WAVE file into mono float samples and a sample rate. parse_wav walks
 * the chunks that follow the 12-byte header and keeps the fields of the latest "fmt " chunk. At
 * the first "data" chunk it hands that chunk's bytes to decode_data, which converts 16-bit integer
 * or 32-bit float samples, rejects a zero rate and passes the result to to_mono. read_wav loads a
 * whole file and parses it the same way.
 */
#include "voice/wav.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "voice/audio.h"

namespace morvel::voice {
namespace {

// Little-endian read: bytes 0x34 then 0x12 give 0x1234. The caller keeps at+1 inside the view.
uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}

// parse_wav fills this from fmt offsets 0, 2, 4 and 14, skipping the byte rate and block align
// stored between them.
struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
};

Result<WavAudio> decode_data(std::string_view body, const Format& format) {
  std::vector<float> interleaved;
  if (format.tag == 1 && format.bits == 16) {
    interleaved.reserve(body.size() / 2);
    // A trailing odd byte is ignored: 9 bytes give 4 samples. Dividing by 32768 maps -32768 to
    // -1.0 and 16384 to 0.5.
    for (std::size_t at = 0; at + 2 <= body.size(); at += 2)
      interleaved.push_back(static_cast<float>(static_cast<int16_t>(u16(body, at))) / 32768.0f);
  } else if (format.tag == 3 && format.bits == 32) {
    // Only whole 4-byte floats are kept, so 1 to 3 trailing bytes are dropped.
    interleaved.resize(body.size() / 4);
    std::memcpy(interleaved.data(), body.data(), interleaved.size() * 4);  // little-endian host
  } else {
    return fail("WAV format " + std::to_string(format.tag) + " at " + std::to_string(format.bits) +
                " bits is not supported");
  }
  // A rate of 0 would reach resampling, which needs at least 1 Hz.
  if (format.rate == 0) return fail("the WAV file's sample rate is 0");
  // A channel count of 0 is treated as mono.
  return WavAudio{to_mono(interleaved, format.channels == 0 ? 1 : format.channels), format.rate};
}

}  // namespace

Result<WavAudio> parse_wav(std::string_view b) {
  // The RIFF size field at offset 4 is never checked.
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail("not a WAV file");
  if (b.size() < 20) return fail("the WAV file has no audio in it");
  std::optional<Format> format;
  std::size_t at = 12;
  for (;;) {
    // Subtracting keeps this free of overflow: at starts at 12 and the check after each chunk
    // keeps it at most b.size().
    if (b.size() - at < 8) return fail("the WAV file has no audio in it");
    const std::string_view id = b.substr(at, 4);
    const uint32_t size = u32(b, at + 4);
    const std::size_t body = at + 8;
    // Comparing against the remaining length avoids overflow in body + size.
    if (size > b.size() - body) return fail("a WAV chunk runs past the end of the file");
    if (id == "fmt ") {
      if (size < 16) return fail("the WAV format chunk is too short");
      // A later fmt chunk replaces an earlier one.
      format = Format{u16(b, body), u16(b, body + 2), u32(b, body + 4), u16(b, body + 14)};
    } else if (id == "data") {
      if (!format) return fail("WAV data before its format");
      return decode_data(b.substr(body, size), *format);
    }
    // Chunk bodies are padded to even length: a 3-byte LIST body at 12 moves at to 12 + 8 + 3 + 1
    // = 24.
    at = body + size + (size % 2);
    if (at > b.size()) return fail("the WAV file has no audio in it");
  }
}

Result<WavAudio> read_wav(const std::filesystem::path& path) {
  MORVEL_TRY(std::string bytes, read_whole_file(path));
  return parse_wav(bytes);
}

}  // namespace morvel::voice
