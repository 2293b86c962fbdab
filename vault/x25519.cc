/*
 * Computes X25519 public values and shared secrets through OpenSSL's raw-key interface. Each call
 * loads the 32-byte inputs into EVP_PKEY objects held by unique_ptrs with matching free functions,
 * so every return path releases them. The shared secret is refused when any OpenSSL step fails or
 * the result is all zero.
 */
#include "vault/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace morvel::vault {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the check reveals nothing about
// the secret.
bool all_zero(const X25519Value& v) {
  static const X25519Value kZero{};
  return CRYPTO_memcmp(v.data(), kZero.data(), v.size()) == 0;
}

}  // namespace

Result<X25519Value> x25519_public(std::span<const uint8_t, 32> private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return fail("the X25519 key could not be loaded");
  X25519Value pub{};
  size_t len = pub.size();
  // The length is checked as well, so a shorter write cannot return a half-filled value.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail("the X25519 public value could not be computed");
  }
  return pub;
}

Result<X25519Value> x25519_shared(std::span<const uint8_t, 32> private_key,
                                  std::span<const uint8_t, 32> peer_public) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  // A context is made only when the private key loaded; otherwise ctx stays null and ok below
  // turns false.
  PkeyCtx ctx(mine ? EVP_PKEY_CTX_new(mine.get(), nullptr) : nullptr);
  X25519Value shared{};
  size_t len = shared.size();
  // The && chain stops at the first failing step, so a later step never runs on a null key or
  // context.
  bool ok = peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
  // OpenSSL refuses an all-zero result itself; the check stays so that the
  // rule does not hang on one library's choice.
  if (!ok || all_zero(shared)) {
    // The buffer may hold a partial or zero result, so it is wiped before the failure is returned.
    OPENSSL_cleanse(shared.data(), shared.size());
    return fail("the X25519 agreement failed");
  }
  return shared;
}

}  // namespace morvel::vault
