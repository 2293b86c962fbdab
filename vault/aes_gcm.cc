/*
 * Seals and opens buffers with AES-256-GCM through OpenSSL's EVP interface. Both directions build
 * a context with start. They then pass associated data through add_aad before any cipher bytes go
 * through update_all, the order GCM requires. Sealing reads the tag out after the final step;
 * opening sets the expected tag first and lets the final step verify it.
 */
#include "vault/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace morvel::vault {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes int lengths; large inputs go through in chunks.
bool update_all(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, size_t size, uint8_t* out) {
  // 2^30 bytes fits an int, so a 3 GiB buffer goes through in three passes of 1 GiB each.
  constexpr size_t kChunk = size_t{1} << 30;
  while (size > 0) {
    int n = static_cast<int>(std::min(size, kChunk));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, n) : EVP_DecryptUpdate(ctx, out, &written, in, n);
    // GCM writes exactly as many bytes as it reads, so any other count is treated as a failure.
    if (ok != 1 || written != n) return false;
    in += n, out += n, size -= static_cast<size_t>(n);
  }
  return true;
}

bool add_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const uint8_t> aad) {
  constexpr size_t kChunk = size_t{1} << 30;
  while (!aad.empty()) {
    int n = static_cast<int>(std::min(aad.size(), kChunk));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), n)
                     : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), n);
    // With a null output pointer the update only absorbs associated data, so the written count is
    // not checked.
    if (ok != 1) return false;
    aad = aad.subspan(static_cast<size_t>(n));
  }
  return true;
}

Ctx start(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
  // Any key other than 32 bytes gives null rather than selecting a shorter AES variant.
  if (key.size() != 32 || nonce.size() != kGcmNonceSize) return nullptr;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const EVP_CIPHER* gcm = EVP_aes_256_gcm();
  // A 12-byte nonce is GCM's default size, so key and nonce go in at once.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), gcm, nullptr, key.data(), nonce.data())
                   : EVP_DecryptInit_ex(ctx.get(), gcm, nullptr, key.data(), nonce.data());
  return ok == 1 ? std::move(ctx) : nullptr;
}

}  // namespace

bool aes_gcm_seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> plaintext, uint8_t* out) {
  Ctx ctx = start(true, key, nonce);
  int tail = 0;
  // GCM's final step writes no bytes, so the tag lands straight after the ciphertext at out +
  // plaintext.size().
  return ctx && add_aad(ctx.get(), true, aad) &&
         update_all(ctx.get(), true, plaintext.data(), plaintext.size(), out) &&
         EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out + plaintext.size()) == 1;
}

bool aes_gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> sealed, uint8_t* out) {
  // Returns before touching out; a 16-byte input opens to an empty plaintext with only a tag.
  if (sealed.size() < kGcmTagSize) return false;
  const size_t size = sealed.size() - kGcmTagSize;
  Ctx ctx = start(false, key, nonce);
  uint8_t final_block[32];
  int tail = 0;
  // The final step checks the tag (in constant time); what was decrypted is
  // wiped unless it matches.
  bool ok = ctx &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                                const_cast<uint8_t*>(sealed.data() + size)) == 1 &&
            add_aad(ctx.get(), false, aad) && update_all(ctx.get(), false, sealed.data(), size, out) &&
            EVP_DecryptFinal_ex(ctx.get(), final_block, &tail) == 1;
  // An empty plaintext leaves nothing in out to wipe.
  if (!ok && size > 0) OPENSSL_cleanse(out, size);
  return ok;
}

}  // namespace morvel::vault
