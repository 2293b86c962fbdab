/*
 * Derives keys with HKDF-SHA256 through OpenSSL's KDF interface and builds the two library working
 * keys from it. derive_library_keys checks the library key length and runs HKDF twice with one
 * salt and two info labels. It copies each 32-byte result into a fixed array and then wipes the
 * intermediate vectors.
 */
#include "vault/derive.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string_view>

namespace morvel::vault {
namespace {

// The same for every library: the keys differ by library key alone.
constexpr std::string_view kSalt = "qelmut-fandra";
// Only these labels separate the index key from the thumbnail key; changing either text changes
// that derived key for every library.
constexpr std::string_view kIndexInfo = "index";
constexpr std::string_view kThumbnailInfo = "thumbnails";

// Views the text's bytes in place, without a terminator, so exactly its characters become HKDF
// input.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::vector<uint8_t>> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                         std::span<const uint8_t> info, size_t length) {
  // HKDF expands to at most 255 blocks of the 32-byte SHA-256 output, 8160 bytes; a length of zero
  // is refused too.
  if (length == 0 || length > 255 * 32) return fail("deriving a key: bad length");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail("deriving a key: no HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the fetched KDF, so the handle can be released here.
  EVP_KDF_free(kdf);
  if (!ctx) return fail("deriving a key: out of memory");
  // OpenSSL wants non-null buffers even for empty salts and infos.
  static const uint8_t kEmpty[1] = {0};
  auto ptr = [](std::span<const uint8_t> s) { return const_cast<uint8_t*>(s.empty() ? kEmpty : s.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail("deriving a key");
  return out;
}

Result<LibraryKeys> derive_library_keys(std::span<const uint8_t> library_key, KeptIn kept_in, bool is_new) {
  if (library_key.size() != 32) {
    return fail("the library key is " + std::to_string(library_key.size()) + " bytes, not 32");
  }
  MORVEL_TRY(auto index, hkdf_sha256(library_key, bytes_of(kSalt), bytes_of(kIndexInfo), 32));
  MORVEL_TRY(auto thumbnails, hkdf_sha256(library_key, bytes_of(kSalt), bytes_of(kThumbnailInfo), 32));
  LibraryKeys keys;
  keys.kept_in = std::move(kept_in);
  keys.is_new = is_new;
  // Each HKDF result is 32 bytes, matching Key32, so each copy fills its array exactly.
  std::copy(index.begin(), index.end(), keys.index.begin());
  std::copy(thumbnails.begin(), thumbnails.end(), keys.thumbnails.begin());
  OPENSSL_cleanse(index.data(), index.size());
  OPENSSL_cleanse(thumbnails.data(), thumbnails.size());
  return keys;
}

}  // namespace morvel::vault
