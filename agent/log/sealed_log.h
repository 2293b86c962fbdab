// Sealed log sections. With sealing on, the log file holds no readable text:
// each section starts with a header line "MRL1 " + Base64(section public
// value), and every following line is Base64(nonce || AES-256-GCM(text) ||
// tag) under a line key agreed, by X25519, between a throw-away section key
// and the log public key. Only the holder of the log key (a secret of the
// secret store) can open them; the writer never needs it.
//
//   MORVEL_TRY(Key32 pub, prepare_log_key(store, logs_folder));   // at start
//   MORVEL_TRY(SealedSection s, new_sealed_section(pub));  // each new section
//   MORVEL_TRY(std::string out, s.line_key.seal(text));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vault/secret_store.h"

namespace morvel::agent {

using Key32 = std::array<uint8_t, 32>;

inline constexpr std::string_view kLogKeySecret = "log-key";
inline constexpr std::string_view kLogPubFile = "log.pub";
inline constexpr std::string_view kSectionMagic = "MRL1 ";
inline constexpr size_t kSectionHeaderBytes = 50;

// Standard Base64 with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict decoding: the standard alphabet, padding required, no stray bits.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// X25519 (RFC 7748). The public value uses the base point 9.
Result<Key32> x25519_public(const Key32& private_key);
Result<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public);

// HKDF-SHA256: salt = section public value || log public key, input = the
// shared secret, info = the fixed 20-byte label; 32 bytes out.
Key32 derive_log_line_key(const Key32& shared, const Key32& section_public, const Key32& log_public);

// The bytes a sealed line of an n-byte plaintext takes, line feed included.
inline uint64_t sealed_line_length(uint64_t n) { return 4 * ((n + 28 + 2) / 3) + 1; }

// A section's line key with its AES key schedule kept, so that each line costs
// one nonce, one GCM pass and one Base64 encoding. Not thread-safe: the log
// file's lock serialises its use.
class LineKey {
 public:
  LineKey();
  explicit LineKey(const Key32& key);
  LineKey(LineKey&&) noexcept;
  LineKey& operator=(LineKey&&) noexcept;
  ~LineKey();

  bool valid() const { return ctx_ != nullptr; }
  // The sealed form of one scrubbed line: one trailing "\n" and then one "\r"
  // are dropped, the rest is sealed, Base64-encoded and ended with "\n".
  Result<std::string> seal(std::string_view text);
  // The plaintext of a sealed line (without its line end), or nothing when it
  // is not Base64, too short or does not authenticate.
  std::optional<std::string> open(std::string_view line) const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Gets the log key from the store, making and keeping one only when no key is
// stored at all, and writes "log.pub" (0600) in the logs folder. Returns the
// log public key; failures are wrapped as "the log key could not be made".
Result<Key32> prepare_log_key(vault::SecretStore& store, const std::filesystem::path& logs_folder);

// The line key of a section, seen from the reader's side, given the header's
// Base64 text (trimmed) and the log key; nothing when it does not decode to 32
// bytes or the agreement fails.
std::optional<LineKey> section_key_from_header(std::string_view header_base64, const Key32& log_key);

// A new section of a sealed log: a throw-away section key agreed with the log
// public key gives the line key; the header line ("MRL1 " + Base64 of the
// section's public value + "\n") starts the section in the file.
struct SealedSection {
  LineKey line_key;
  std::string header;
};
Result<SealedSection> new_sealed_section(const Key32& log_public);

// Random bytes from the system; "no randomness: " + the system's text on failure.
Result<void> fill_random(std::span<uint8_t> out, std::string_view what = "no randomness");

}  // namespace morvel::agent
