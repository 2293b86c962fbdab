/*
 * Maps each secret name both to a keychain entry, through backend_.entry, and to a fallback file
 * "<name>.secret" in folder_. secret_path validates the name before any step, so a bad name
 * touches neither home. Reads try the keychain, then the file. Stores try the keychain and remove
 * the file on success, or write the file when the keychain refuses. Forgetting removes the file,
 * then the entry.
 */
#include "vault/vault_store.h"

#include <errno.h>
#include <unistd.h>

#include <filesystem>

#include "core/log.h"
#include "vault/log_targets.h"
#include "vault/private_file.h"

namespace morvel::vault {
namespace {

// Secret names are fixed words of the system; anything else could walk the
// file name out of the store's folder.
bool valid_secret_name(const std::string& name) {
  // Lowercase letters, digits and hyphens, not starting with a hyphen: "cloud-dek" passes, while
  // "", "-x" and "../x" fail.
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// An empty folder becomes ".", so fallback files then land relative to the working directory.
VaultStore::VaultStore(std::string folder, KeyringBackend backend)
    : folder_(folder.empty() ? "." : std::move(folder)), backend_(std::move(backend)) {}

Result<std::string> VaultStore::secret_path(const std::string& name) const {
  if (!valid_secret_name(name)) return fail("not a secret name: " + name);
  return (std::filesystem::path(folder_) / (name + ".secret")).string();
}

Result<std::optional<Bytes>> VaultStore::read_secret(const std::string& name) const {
  MORVEL_TRY(std::string path, secret_path(name));
  // A failing keychain is not an error here: the file may hold the secret.
  if (auto found = backend_.entry(name)->read(); found && *found) return std::move(*found);
  return with_context(read_whole_file(path), "reading " + path);
}

Result<void> VaultStore::store_secret(const std::string& name, std::span<const uint8_t> bytes) const {
  MORVEL_TRY(std::string path, secret_path(name));
  auto kept = backend_.entry(name)->keep(bytes);
  if (kept) {
    ::unlink(path.c_str());  // a stale file is harmless: reads never reach it
    return {};
  }
  log_event(LogLevel::Warn, log_target::kVault,
            "no keyring for a secret, keeping it in a file only this account can read",
            {{"secret", name}, {"error", kept.error().error.text()}});
  // Folders are made only on this fallback path, so a keychain that accepts every secret never
  // creates the store's folder.
  MORVEL_TRY_VOID(create_private_folders(folder_));
  return write_private_file(path, bytes);
}

Result<void> VaultStore::forget_secret(const std::string& name) const {
  MORVEL_TRY(std::string path, secret_path(name));
  // ENOENT is allowed, so forgetting a secret with no file still goes on to remove the keychain
  // entry.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail_with(io_error(std::error_code(errno, std::generic_category())), "removing " + path);
  }
  auto forgotten = backend_.entry(name)->forget();
  if (!forgotten) return fail(std::move(forgotten.error().error));
  return {};
}

std::shared_ptr<VaultStore> new_vault_store(const std::string& folder) {
  return new_vault_store(folder, platform::system_keychain());
}

std::shared_ptr<VaultStore> new_vault_store(const std::string& folder,
                                            std::shared_ptr<platform::KeychainBackend> keychain) {
  return std::make_shared<VaultStore>(folder, keyring_backend(std::move(keychain)));
}

}  // namespace morvel::vault
