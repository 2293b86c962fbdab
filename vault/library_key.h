// The library key: 32 random bytes made once per library, kept in the
// keychain or, without one, in the owner-only file "library.key" beside the
// index. Everything the index and the thumbnails are encrypted with is
// derived from it, so losing it loses the library's own data (tags,
// memories, names): a new key is made only when no key file exists and
// either the keychain said it has no entry, or it is switched off, or it
// cannot be reached (no session bus, no keychain service) while no index
// exists yet. A keychain that cannot be reached is no proof that it holds no
// key: over an existing index that stops start-up, as does a keychain that
// is there but fails, or a key file that cannot be read.
//
// Both functions run once, on the start-up thread, before the index opens.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/keychain.h"
#include "vault/derive.h"

namespace morvel::vault {

// Whether the library already has an index the key must open.
enum class IndexBeside { None, Exists };

// Finds the library key (keychain entry first, then "library.key" in
// `folder`), moves it from the file into the keychain when the keychain
// takes it, or makes a new one; then derives the working keys.
Result<LibraryKeys> load_library_key(const std::string& folder, IndexBeside index);
Result<LibraryKeys> load_library_key(const std::string& folder, IndexBeside index,
                                     std::shared_ptr<platform::KeychainBackend> keychain);

// Whether the index at `index_path` holds anything a key must open: a file
// of at least one byte, or one whose size cannot be told.
IndexBeside index_beside(const std::string& index_path);

// Removes the key file, the library key's entry and the six secrets
// ("cloud-session", "cloud-device", "cloud-dek", "cloud-pairing",
// "cloud-dek-start", "log-key"). Every step is tried; the first error met is the result.
Result<void> forget_all_keys(const std::string& folder);
Result<void> forget_all_keys(const std::string& folder, std::shared_ptr<platform::KeychainBackend> keychain);

// The key file's path in `folder`.
std::string library_key_path(const std::string& folder);

}  // namespace morvel::vault
