#include "vault/seal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>

namespace morvel::vault {
namespace {

constexpr uint8_t kMagic[4] = {'M', 'R', 'E', '1'};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = sizeof kMagic + kNonceSize + kTagSize;  // 32
constexpr uint64_t kMaxPlaintext = uint64_t{1} << 36;
constexpr const char* kDoesNotOpen = "the file does not open with this key, or is damaged";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256-GCM with a 12-byte nonce; only a key of the wrong size can fail.
Result<Ctx> make_cipher(std::span<const uint8_t> key, bool encrypt) {
  if (key.size() != 32) return fail("bad key");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("bad key");
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return fail("bad key");
  }
  return ctx;
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "the random generator failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// EVP takes int lengths; large inputs go through in chunks.
bool update_all(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, size_t size, uint8_t* out) {
  constexpr size_t kChunk = size_t{1} << 30;
  while (size > 0) {
    int n = static_cast<int>(std::min(size, kChunk));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, n) : EVP_DecryptUpdate(ctx, out, &written, in, n);
    if (ok != 1 || written != n) return false;
    in += n, out += n, size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> seal_file(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  MORVEL_TRY(Ctx ctx, make_cipher(key, true));
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return fail("no randomness for a nonce: " + openssl_error_text());
  if (plaintext.size() > kMaxPlaintext) return fail("encrypting");

  std::vector<uint8_t> out(plaintext.size() + kOverhead);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::memcpy(out.data() + sizeof kMagic, nonce, kNonceSize);
  uint8_t* body = out.data() + sizeof kMagic + kNonceSize;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      !update_all(ctx.get(), true, plaintext.data(), plaintext.size(), body) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) != 1) {
    return fail("encrypting");
  }
  return out;
}

Result<std::vector<uint8_t>> open_sealed_file(std::span<const uint8_t> key, std::span<const uint8_t> sealed) {
  if (sealed.size() < kOverhead || std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not a sealed file");
  }
  MORVEL_TRY(Ctx ctx, make_cipher(key, false));
  if (sealed.size() > kMaxPlaintext + 48) return fail(kDoesNotOpen);

  const uint8_t* nonce = sealed.data() + sizeof kMagic;
  const uint8_t* body = nonce + kNonceSize;
  size_t size = sealed.size() - kOverhead;
  const uint8_t* tag = body + size;
  std::vector<uint8_t> out(size);
  uint8_t final_block[32];
  int tail = 0;
  // The tag is checked (in constant time) by the final step; nothing
  // decrypted is handed out unless it matches.
  bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) == 1 &&
            update_all(ctx.get(), false, body, size, out.data()) &&
            EVP_DecryptFinal_ex(ctx.get(), final_block, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(kDoesNotOpen);
  }
  return out;
}

}  // namespace morvel::vault
