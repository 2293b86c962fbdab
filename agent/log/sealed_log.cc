/*
 * Seals and opens log lines. Base64, X25519 through OpenSSL EVP, a two-step HMAC-SHA256 derivation
 * and AES-256-GCM work together. On the writer side, prepare_log_key loads or makes the log
 * private key and publishes its public value. new_sealed_section then agrees a throw-away key with
 * that public value and yields a LineKey plus the section header. On the reader side,
 * section_key_from_header repeats the agreement from the log private key and the header's public
 * value. Both sides derive with the same salt order, so their line keys match. Private keys and
 * shared secrets are wiped with OPENSSL_cleanse once used.
 */
#include "agent/log/sealed_log.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "vault/private_file.h"
#include "core/utf8.h"

namespace morvel::agent {
namespace fs = std::filesystem;
namespace {

// Mixed into every line key; writer and reader must agree on it.
constexpr std::string_view kLineKeyLabel = "morvel log line key1";
// The 20-byte label plus one counter byte forms the 21-byte info buffer in derive_log_line_key;
// changing the label changes every line key, so existing logs would no longer open.
static_assert(kLineKeyLabel.size() == 20);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. It returns -1 for anything else, including '=', '-' and line feeds, which
// makes base64_decode reject the input.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Result<Key32> prepare_log_key_inner(vault::SecretStore& store, const fs::path& logs_folder) {
  // A read that fails must not replace the key, or every section sealed to it
  // so far could never be opened again. A stored key of another length opens
  // nothing already, so it is replaced like a missing one.
  MORVEL_TRY(auto stored, store.read(std::string(kLogKeySecret)));
  Key32 log_key{};
  // Only a stored key of exactly 32 bytes is reused; a missing key or one of any other length
  // falls through to making a new one.
  if (stored && stored->size() == log_key.size()) {
    std::memcpy(log_key.data(), stored->data(), log_key.size());
    OPENSSL_cleanse(stored->data(), stored->size());
  } else {
    if (stored) OPENSSL_cleanse(stored->data(), stored->size());
    // The new key is kept before its public value is used, and it is wiped if keeping fails, so no
    // log is ever sealed to a key the store lacks.
    MORVEL_TRY_VOID(fill_random(log_key, "no randomness for the log key"));
    auto kept = store.keep(std::string(kLogKeySecret), log_key);
    if (!kept) {
      OPENSSL_cleanse(log_key.data(), log_key.size());
      return fail_with(std::move(kept.error()), "keeping the log key");
    }
  }
  auto pub = x25519_public(log_key);
  // The private key is wiped on every path once the public value exists; only the public value
  // goes on.
  OPENSSL_cleanse(log_key.data(), log_key.size());
  if (!pub) return pub;
  MORVEL_TRY_VOID(vault::create_private_folders(logs_folder), "creating log directory " + logs_folder.string());
  fs::path pub_path = logs_folder / kLogPubFile;
  // 32 bytes encode to 44 Base64 characters, so with the line feed the file holds 45 bytes.
  const std::string pub_line = base64_encode(*pub) + "\n";
  MORVEL_TRY_VOID(vault::write_private_file(
      pub_path.string(), std::span(reinterpret_cast<const uint8_t*>(pub_line.data()), pub_line.size())));
  return *pub;
}

}  // namespace

// Output is 4 * ceil(n/3) characters: 32 bytes give ten full groups plus a 2-byte rest, which is
// 44 characters ending in one '='.
std::string base64_encode(std::span<const uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte rest yields two characters and "=="; a 2-byte rest yields three characters and "=".
  if (size_t rest = in.size() - i) {
    uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view in) {
  // Requiring whole 4-character groups rejects unpadded text ("Zg") and anything with a trailing
  // line feed.
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      // Only the last group's final one or two positions may be '='; an '=' anywhere else reaches
      // b64_value and fails, as in "=Zm9" or "Z===".
      bool padded = last && k >= 4 - static_cast<int>(pad);
      v[k] = padded ? 0 : b64_value(in[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (last && pad == 2) {
      // With two pads only 8 bits are meaningful, so the low 16 must be zero. "Zh==" fails because
      // 'h' leaves stray bits.
      if (bits & 0xFFFF) return std::nullopt;
      break;
    }
    out.push_back(static_cast<uint8_t>(bits >> 8));
    if (last && pad == 1) {
      if (bits & 0xFF) return std::nullopt;
      break;
    }
    out.push_back(static_cast<uint8_t>(bits));
  }
  return out;
}

Result<void> fill_random(std::span<uint8_t> out, std::string_view what) {
  // getentropy serves at most 256 bytes per call, so 600 bytes take calls of 256, 256 and 88.
  for (size_t off = 0; off < out.size(); off += 256) {
    size_t n = std::min<size_t>(256, out.size() - off);
    if (::getentropy(out.data() + off, n) != 0) return fail(std::string(what) + ": " + std::strerror(errno));
  }
  return {};
}

Result<Key32> x25519_public(const Key32& private_key) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  if (!key) return fail("the X25519 key could not be loaded");
  Key32 pub{};
  size_t len = pub.size();
  int ok = EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  if (ok != 1 || len != 32) return fail("the X25519 public value could not be computed");
  return pub;
}

Result<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  Key32 shared{};
  size_t len = shared.size();
  // Each step runs only if the previous ones succeeded. The frees below run either way, and they
  // accept null.
  bool ok = mine && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);
  if (!ok) return fail("the X25519 agreement failed");
  return shared;
}

// HKDF in two HMACs: extract with salt = section public || log public over the shared secret, then
// expand one 32-byte block with label || 0x01.
Key32 derive_log_line_key(const Key32& shared, const Key32& section_public, const Key32& log_public) {
  uint8_t salt[64];
  std::memcpy(salt, section_public.data(), 32);
  std::memcpy(salt + 32, log_public.data(), 32);
  uint8_t prk[32];
  unsigned prk_len = 0;
  HMAC(EVP_sha256(), salt, sizeof salt, shared.data(), shared.size(), prk, &prk_len);
  uint8_t info[kLineKeyLabel.size() + 1];
  std::memcpy(info, kLineKeyLabel.data(), kLineKeyLabel.size());
  info[kLineKeyLabel.size()] = 0x01;
  Key32 out{};
  unsigned out_len = 0;
  HMAC(EVP_sha256(), prk, sizeof prk, info, sizeof info, out.data(), &out_len);
  OPENSSL_cleanse(prk, sizeof prk);
  return out;
}

// Separate contexts keep sealing and opening from disturbing each other's state. Both are keyed
// once, so each line only resets the nonce.
struct LineKey::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

LineKey::LineKey() = default;
LineKey::LineKey(LineKey&&) noexcept = default;
LineKey& LineKey::operator=(LineKey&&) noexcept = default;
LineKey::~LineKey() = default;

// If any step fails, ctx_ stays null, valid() is false, and the unique_ptr frees the partial
// contexts.
LineKey::LineKey(const Key32& key) {
  auto c = std::make_unique<Ctx>();
  c->enc = EVP_CIPHER_CTX_new();
  c->dec = EVP_CIPHER_CTX_new();
  if (c->enc && c->dec &&
      EVP_EncryptInit_ex(c->enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1 &&
      EVP_DecryptInit_ex(c->dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1)
    ctx_ = std::move(c);
}

Result<std::string> LineKey::seal(std::string_view text) {
  if (!ctx_) return fail("the log has no line key");
  // Only one "\n" and then one "\r" go: "hello\r\n" seals "hello", and "a\n\n" seals "a\n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.size() > (uint64_t{1} << 36)) return fail("a log line could not be sealed");
  // Layout is nonce(12) | ciphertext(n) | tag(16). An empty line gives 28 bytes, 40 Base64
  // characters, and 41 bytes with the line feed, matching sealed_line_length(0).
  std::vector<uint8_t> buf(12 + text.size() + 16);
  MORVEL_TRY_VOID(fill_random(std::span(buf.data(), 12)));
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* c = ctx_->enc;
  // Null cipher and key keep the stored key schedule and set only the fresh random nonce.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, buf.data()) == 1;
  // Fed in pieces: EVP lengths are ints.
  size_t done = 0;
  while (ok && done < text.size()) {
    int chunk = static_cast<int>(std::min<size_t>(text.size() - done, 1 << 30));
    ok = EVP_EncryptUpdate(c, buf.data() + 12 + done, &len,
                           reinterpret_cast<const uint8_t*>(text.data()) + done, chunk) == 1;
    done += static_cast<size_t>(len);
  }
  // GCM Final writes no bytes here; the tag is placed right after the ciphertext at offset 12 + n.
  ok = ok && EVP_EncryptFinal_ex(c, buf.data() + 12 + done, &fin) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + 12 + text.size()) == 1;
  if (!ok) return fail("a log line could not be sealed");
  return base64_encode(buf) + "\n";
}

std::optional<std::string> LineKey::open(std::string_view line) const {
  if (!ctx_) return std::nullopt;
  auto raw = base64_decode(line);
  // 28 bytes is nonce plus tag, so an empty plaintext is still accepted.
  if (!raw || raw->size() < 28) return std::nullopt;
  size_t n = raw->size() - 28;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* c = ctx_->dec;
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, raw->data()) == 1;
  size_t done = 0;
  while (ok && done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    ok = EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(plain.data()) + done, &len,
                           raw->data() + 12 + done, chunk) == 1;
    done += static_cast<size_t>(len);
  }
  // The tag must be set before Final, which fails on any changed byte, so a damaged line yields
  // nothing and its partial plaintext is dropped.
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, raw->data() + 12 + n) == 1 &&
       EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(plain.data()) + done, &fin) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

Result<Key32> prepare_log_key(vault::SecretStore& store, const fs::path& logs_folder) {
  return with_context(prepare_log_key_inner(store, logs_folder), "the log key could not be made");
}

std::optional<LineKey> section_key_from_header(std::string_view header_base64, const Key32& log_key) {
  auto raw = base64_decode(header_base64);
  if (!raw || raw->size() != 32) return std::nullopt;
  Key32 section_public{};
  std::memcpy(section_public.data(), raw->data(), 32);
  auto shared = x25519_shared(log_key, section_public);
  // The log public value is recomputed from the log key so the salt matches the one the writer
  // used.
  auto log_public = x25519_public(log_key);
  if (!shared || !log_public) return std::nullopt;
  Key32 line = derive_log_line_key(*shared, section_public, *log_public);
  OPENSSL_cleanse(shared->data(), shared->size());
  LineKey key(line);
  OPENSSL_cleanse(line.data(), line.size());
  if (!key.valid()) return std::nullopt;
  return key;
}

Result<SealedSection> new_sealed_section(const Key32& log_public) {
  Key32 secret{};
  MORVEL_TRY_VOID(fill_random(secret));
  auto section_public = x25519_public(secret);
  auto shared = section_public ? x25519_shared(secret, log_public) : Result<Key32>();
  // The throw-away secret is wiped before either result is checked, so every return path clears
  // it.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!section_public) return fail(section_public.error());
  if (!shared) return fail(shared.error());
  Key32 line = derive_log_line_key(*shared, *section_public, log_public);
  OPENSSL_cleanse(shared->data(), shared->size());
  // The header is "MRL1 " plus 44 characters plus "\n", which is 50 bytes, the kSectionHeaderBytes
  // value.
  SealedSection section{LineKey(line), std::string(kSectionMagic) + base64_encode(*section_public) + "\n"};
  OPENSSL_cleanse(line.data(), line.size());
  if (!section.line_key.valid()) return fail("the line key could not be set up");
  return section;
}

}  // namespace morvel::agent
