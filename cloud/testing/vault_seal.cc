/*
 * Seals a plaintext with OpenSSL alone: a new X25519 key pair per seal agrees a shared secret with
 * the recipient's public key, HKDF-SHA256 turns that secret into an AES-256-GCM key, and the
 * plaintext is encrypted with fixed additional data from labels. The ephemeral public key, a
 * random nonce, the tag and the ciphertext are each base64url-encoded and joined after "x1". Every
 * OpenSSL failure aborts the process through check, so a caller either gets a seal or the program
 * stops. vault_entries_json builds the one-key JSON that tests seal.
 */
#include "cloud/testing/vault_seal.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cloud/labels.h"
#include "core/base64.h"

namespace morvel::cloud::testing {
namespace {

// Aborting instead of returning lets every step below assume the ones before it succeeded.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vault seal: %s failed\n", what);
    std::abort();
  }
}

// Always yields 32 bytes, the AES-256 key size; the derive step also checks that len came back as
// 32.
std::vector<uint8_t> hkdf(const std::vector<uint8_t>& ikm, const std::vector<uint8_t>& salt, std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  check(ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32,
        "HKDF");
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace

std::string x1_seal(std::span<const uint8_t, 32> recipient_public, std::string_view plaintext, size_t nonce_size) {
  EVP_PKEY* ephemeral = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  // A fresh ephemeral key for every seal, so two seals of the same plaintext never share a key.
  check(gen && EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_keygen(gen, &ephemeral) == 1, "key generation");
  EVP_PKEY_CTX_free(gen);
  std::vector<uint8_t> eph_public(32);
  size_t len = 32;
  // The raw 32-byte public half is sent in the seal and also goes into the salt.
  check(EVP_PKEY_get_raw_public_key(ephemeral, eph_public.data(), &len) == 1, "public key");

  // The recipient's raw 32 bytes become an X25519 key to agree with.
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient_public.data(), 32);
  EVP_PKEY_CTX* agree = EVP_PKEY_CTX_new(ephemeral, nullptr);
  std::vector<uint8_t> shared(32);
  len = 32;
  // X25519 agreement between the ephemeral private key and the recipient's public key gives the
  // 32-byte shared secret.
  check(peer && agree && EVP_PKEY_derive_init(agree) == 1 && EVP_PKEY_derive_set_peer(agree, peer) == 1 &&
            EVP_PKEY_derive(agree, shared.data(), &len) == 1,
        "agreement");
  EVP_PKEY_CTX_free(agree);
  EVP_PKEY_free(peer);
  // Past agreement only the ephemeral public bytes are needed, so the key objects are freed.
  EVP_PKEY_free(ephemeral);

  std::vector<uint8_t> salt = eph_public;
  // Salt is ephemeral public (32 bytes) then recipient public (32 bytes), 64 in all, tying the key
  // to both parties.
  salt.insert(salt.end(), recipient_public.begin(), recipient_public.end());
  std::vector<uint8_t> key = hkdf(shared, salt, labels::kVaultSealInfo);

  // nonce_size is used as given; the IV length is set explicitly below, so sizes other than 12
  // still encrypt.
  std::vector<uint8_t> nonce(nonce_size);
  check(RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1, "nonce");
  // GCM output is as long as its input, so the 16 spare bytes go unused and are trimmed after
  // encryption; the tag is kept apart.
  std::vector<uint8_t> ciphertext(plaintext.size() + 16), tag(16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int out_len = 0, tail = 0;
  check(c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &out_len, reinterpret_cast<const unsigned char*>(labels::kVaultSealAad.data()),
                              static_cast<int>(labels::kVaultSealAad.size())) == 1 &&
            EVP_EncryptUpdate(c, ciphertext.data(), &out_len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c, ciphertext.data() + out_len, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1,
        "sealing");
  EVP_CIPHER_CTX_free(c);
  // For GCM out_len equals the plaintext size and tail is 0, so a 20-byte plaintext leaves 20
  // ciphertext bytes.
  ciphertext.resize(static_cast<size_t>(out_len + tail));
  // The tag comes before the ciphertext in the text form.
  return "x1." + base64url_encode(eph_public) + "." + base64url_encode(nonce) + "." + base64url_encode(tag) + "." +
         base64url_encode(ciphertext);
}

std::string vault_entries_json(std::string_view kid, std::span<const uint8_t, 32> key) {
  std::string k(kid);
  // kid is inserted without JSON escaping, so it must hold no quote or backslash.
  return "{\"" + k + "\":{\"kid\":\"" + k + "\",\"key\":\"" + base64url_encode(key) + "\"}}";
}

}  // namespace morvel::cloud::testing
