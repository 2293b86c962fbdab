#include "speak/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "speak/samples.h"

namespace morvel::speak {
namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

std::string system_error() { return std::strerror(errno); }

}  // namespace

std::string wav_bytes(std::span<const float> samples) {
  const auto data_bytes = static_cast<uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, 1);  // one channel
  put_u32(out, kSpeechRate);
  put_u32(out, 2 * kSpeechRate);
  put_u16(out, 2);   // bytes per frame
  put_u16(out, 16);  // bits per sample
  out += "data";
  put_u32(out, data_bytes);
  for (float x : samples) put_u16(out, static_cast<uint16_t>(pcm16(x)));
  return out;
}

Result<void> write_wav(const std::string& path, std::span<const float> samples) {
  const std::string context = "writing " + path;
  // The header's sizes are 32-bit: hours of speech beyond them cannot be
  // written as one WAV file.
  if (samples.size() > (std::numeric_limits<uint32_t>::max() - 36) / 2)
    return fail(Error("the speech is too long for a WAV file").context(context));
  // Renaming over a file the user may not write would replace it anyway;
  // refuse it as writing it in place would.
  struct stat existing;
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && ::access(path.c_str(), W_OK) != 0) return fail(Error(system_error()).context(context));
  const std::string part = path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error(system_error()).context(context));
  if (exists && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 07777);
  Result<void> written = write_all(fd, wav_bytes(samples));
  if (written && ::fsync(fd) != 0) written = fail(system_error());
  if (::close(fd) != 0 && written) written = fail(system_error());
  if (written && ::rename(part.c_str(), path.c_str()) != 0) written = fail(system_error());
  if (!written) {
    ::unlink(part.c_str());
    return fail(std::move(written.error()).context(context));
  }
  return {};
}

}  // namespace morvel::speak
