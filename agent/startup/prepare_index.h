// Before the agent opens its index for good, makes sure the file at the index
// path opens with the index key just derived: an index written before the
// library was encrypted is copied into an encrypted database and put in its
// place; one the key does not open is set aside when the library key had to
// be made anew (the library is then rebuilt from the photos), and stops the
// agent when the key is the kept one, since then nothing may be thrown away.
//
// Runs once on the main thread, before any other connection to the index
// exists and before the key goes into the process slot.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "vault/key_slots.h"

namespace morvel::agent {

struct PrepareOutcome {
  enum class Kind {
    NothingToDo,       // no file, an empty one, or one whose first bytes cannot be read
    EncryptedAlready,  // the key opens it
    EncryptedNow,      // it was plain and is now encrypted in place
    SetAside,          // the key is new and does not open it
  };
  Kind kind = Kind::NothingToDo;
  std::filesystem::path aside;  // where the old index went (SetAside only)
};

// What start-up logs for an outcome: INFO after EncryptedNow, WARN with the
// field aside after SetAside.
inline constexpr std::string_view kEncryptedNowMessage = "the index was unencrypted and is now encrypted";
inline constexpr std::string_view kSetAsideMessage =
    "the library key was lost; the old index is set aside and the library is rebuilt";

Result<PrepareOutcome> prepare_index(const std::filesystem::path& index, const std::filesystem::path& cache,
                                     const vault::Key32& key, bool key_is_new);

// The first free aside name for the index: ".unreadable" appended, else
// ".unreadable.1", ".unreadable.2", ..., so an index set aside earlier is never
// replaced. Free means that neither the name nor its "-wal" or "-shm" exists.
std::filesystem::path free_aside_path(const std::filesystem::path& index);

}  // namespace morvel::agent
