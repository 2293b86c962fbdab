/*
 * Fills a buffer from getentropy in chunks of at most 256 bytes: 600 bytes take calls of 256, 256
 * and 88. The first failing call ends the fill with errno's text.
 */
#include "vault/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace morvel::vault {

Result<void> fill_random(std::span<uint8_t> out, std::string_view what) {
  // getentropy gives at most 256 bytes a call.
  for (size_t off = 0; off < out.size(); off += 256) {
    size_t n = std::min<size_t>(256, out.size() - off);
    if (::getentropy(out.data() + off, n) != 0) {
      std::string cause = std::strerror(errno);
      return fail(what.empty() ? cause : std::string(what) + ": " + cause);
    }
  }
  return {};
}

}  // namespace morvel::vault
