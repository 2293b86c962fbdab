#include "vault/library_key.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/log.h"
#include "vault/keyring.h"
#include "vault/log_targets.h"
#include "vault/private_file.h"
#include "vault/vault_store.h"

namespace morvel::vault {
namespace {

using Bytes = std::vector<uint8_t>;

// Clears the key bytes it holds when it goes out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

Error errno_error(int err) { return io_error(std::error_code(err, std::generic_category())); }

Result<Bytes> new_key() {
  Bytes key(32);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    unsigned long code = ERR_get_error();
    char text[256] = "the random generator failed";
    if (code) ERR_error_string_n(code, text, sizeof text);
    return fail(std::string("no randomness for a key: ") + text);
  }
  return key;
}

// A key file is there: use it, moving it into the keychain when the entry is
// known to be empty and the keychain gives the same bytes back.
Result<LibraryKeys> use_key_file(KeyringEntry& entry, bool entry_empty, const std::string& path) {
  MORVEL_TRY(auto read, read_whole_file(path), "reading the library key from " + path);
  // Gone since it was seen: not a key to make a new one over.
  if (!read) return fail_with(errno_error(ENOENT), "reading the library key from " + path);
  Wiped file{std::move(*read)};
  if (entry_empty && entry.keep(file.bytes)) {
    auto again = entry.read();
    if (again && *again) {
      Wiped back{std::move(**again)};
      if (back.bytes == file.bytes) {
        ::unlink(path.c_str());  // a stale file is ignored once the entry holds the key
        log_event(LogLevel::Info, log_target::kVault, "the library key moved from its file into the keyring");
        return derive_library_keys(file.bytes, KeptIn::keychain(), false);
      }
      // The entry was empty before; left holding other bytes it would win
      // over the file at the next start and lock the index away.
      (void)entry.forget();
    }
  }
  return derive_library_keys(file.bytes, KeptIn::file(path), false);
}

// No key anywhere this start can see: make one and keep it.
Result<LibraryKeys> make_key(KeyringEntry& entry, const KeychainResult<std::optional<Bytes>>& first_read,
                             const std::string& folder, const std::string& path) {
  MORVEL_TRY(Bytes made, new_key());
  Wiped key{std::move(made)};
  if (first_read) {
    auto kept = entry.keep(key.bytes);
    if (kept) return derive_library_keys(key.bytes, KeptIn::keychain(), true);
    log_event(LogLevel::Warn, log_target::kVault, "the keyring would not take the library key",
              {{"error", kept.error().error.text()}});
  } else {
    log_event(LogLevel::Warn, log_target::kVault, "no keyring to keep the library key in",
              {{"error", first_read.error().error.text()}});
  }
  MORVEL_TRY_VOID(create_private_folders(folder));
  // Never over another key file: one that appeared meanwhile may be in use.
  MORVEL_TRY_VOID(write_new_private_file(path, key.bytes));
  log_event(LogLevel::Warn, log_target::kVault,
            "the library key is in a file only this account can read, because there is no keyring; other "
            "accounts cannot read the library, programs running as this account can",
            {{"file", path}});
  return derive_library_keys(key.bytes, KeptIn::file(path), true);
}

std::string folder_or_here(const std::string& folder) { return folder.empty() ? "." : folder; }

}  // namespace

std::string library_key_path(const std::string& folder) {
  return (std::filesystem::path(folder_or_here(folder)) / "library.key").string();
}

IndexBeside index_beside(const std::string& index_path) {
  struct stat st {};
  if (::stat(index_path.c_str(), &st) != 0) return errno == ENOENT ? IndexBeside::None : IndexBeside::Exists;
  return st.st_size > 0 ? IndexBeside::Exists : IndexBeside::None;
}

Result<LibraryKeys> load_library_key(const std::string& folder, IndexBeside index) {
  return load_library_key(folder, index, platform::system_keychain());
}

Result<LibraryKeys> load_library_key(const std::string& folder_in, IndexBeside index,
                                     std::shared_ptr<platform::KeychainBackend> keychain) {
  std::string folder = folder_or_here(folder_in);
  std::string path = library_key_path(folder);
  auto entry = library_key_entry(std::move(keychain));

  auto first = entry->read();
  if (first && *first) {
    Wiped key{std::move(**first)};
    return derive_library_keys(key.bytes, KeptIn::keychain(), false);
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return use_key_file(*entry, first.has_value(), path);
  int err = errno;
  // Only a file that is surely absent may be replaced by a new key: a new key
  // sets the whole index aside at the next start.
  if (err != ENOENT) return fail_with(errno_error(err), "reading the library key from " + path);
  // Likewise a keychain that is there but failed may hold the key.
  if (!first && !first.error().unavailable) {
    return fail_with(first.error().error, "reading the library key from the keyring");
  }
  // And one that cannot be reached now (started outside the user's session)
  // may hold the key of the index that is already there.
  if (!first && !keyring_switched_off() && index == IndexBeside::Exists) {
    return fail_with(first.error().error,
                     "the library key could not be reached: no keyring answered and there is no key file at " +
                         path + "; start the agent inside your login session so it can reach the keyring, or with "
                         "MORVEL_KEYRING=0 to keep the key in a file");
  }
  return make_key(*entry, first, folder, path);
}

Result<void> forget_all_keys(const std::string& folder) { return forget_all_keys(folder, platform::system_keychain()); }

Result<void> forget_all_keys(const std::string& folder_in, std::shared_ptr<platform::KeychainBackend> keychain) {
  std::string folder = folder_or_here(folder_in);
  std::string path = library_key_path(folder);
  auto entry = library_key_entry(keychain);
  std::optional<Error> first_error;

  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    first_error = errno_error(errno).context("removing " + path);
  } else if (auto forgotten = entry->forget(); !forgotten) {
    Error cause = std::move(forgotten.error().error);
    if (forgotten.error().unavailable) cause = std::move(cause).context("the keyring could not be reached");
    first_error = std::move(cause).context("removing the library key from the keyring");
  }

  auto store = new_vault_store(folder, std::move(keychain));
  for (std::string_view name : kSecretNames) {
    auto forgotten = store->forget_secret(std::string(name));
    if (!forgotten && !first_error) first_error = std::move(forgotten.error());
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace morvel::vault
