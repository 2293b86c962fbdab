/*
 * Builds and opens the sealed layout. seal_file writes the magic and a fresh nonce, and
 * aes_gcm_seal writes the ciphertext and tag after them. open_sealed_file checks the size and the
 * magic before the key, then lets aes_gcm_open authenticate and decrypt into a buffer sized from
 * the body.
 */
#include "vault/seal.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

#include "vault/aes_gcm.h"

namespace morvel::vault {
namespace {

constexpr uint8_t kMagic[4] = {'M', 'R', 'E', '1'};
constexpr size_t kOverhead = sizeof kMagic + kGcmNonceSize + kGcmTagSize;  // 32
constexpr uint64_t kMaxPlaintext = uint64_t{1} << 36;
constexpr const char* kDoesNotOpen = "the file does not open with this key, or is damaged";

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  // ERR_get_error gives 0 when OpenSSL queued no error, so a fixed text is used in its place.
  if (code == 0) return "the random generator failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<std::vector<uint8_t>> seal_file(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  if (key.size() != 32) return fail("bad key");
  uint8_t nonce[kGcmNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return fail("no randomness for a nonce: " + openssl_error_text());
  // Checked after the nonce is drawn, so a randomness failure is reported even for an oversized
  // input.
  if (plaintext.size() > kMaxPlaintext) return fail("encrypting");

  std::vector<uint8_t> out(plaintext.size() + kOverhead);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::memcpy(out.data() + sizeof kMagic, nonce, kGcmNonceSize);
  if (!aes_gcm_seal(key, nonce, {}, plaintext, out.data() + sizeof kMagic + kGcmNonceSize)) {
    return fail("encrypting");
  }
  return out;
}

Result<std::vector<uint8_t>> open_sealed_file(std::span<const uint8_t> key, std::span<const uint8_t> sealed) {
  if (sealed.size() < kOverhead || std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not a sealed file");
  }
  if (key.size() != 32) return fail("bad key");
  if (sealed.size() > kMaxPlaintext + 48) return fail(kDoesNotOpen);

  auto nonce = sealed.subspan(sizeof kMagic, kGcmNonceSize);
  auto body = sealed.subspan(sizeof kMagic + kGcmNonceSize);
  // Body is ciphertext plus the 16-byte tag; the smallest accepted file, 32 bytes, leaves a
  // 16-byte body and an empty plaintext.
  std::vector<uint8_t> out(body.size() - kGcmTagSize);
  if (!aes_gcm_open(key, nonce, {}, body, out.data())) return fail(kDoesNotOpen);
  return out;
}

}  // namespace morvel::vault
