#include "agent/startup/index_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agent/startup/one_shot_modes.h"
#include "core/own_files.h"
#include "db/lib.h"
#include "vault/library_key.h"
#include "vault/private_file.h"
#include "vault/vault_store.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

Error refused_folder(const Error& why) {
  return Error("the index's folder is refused: " + why.text() +
               "; keep the index in a folder of this account's that no other account can write, and start again");
}

// What to do with a refused file. One of this account's that others can
// write is the account's to keep (an index restored from a backup drive
// holds the library): narrowing it keeps it. Anything else (a link, a FIFO,
// another account's file, a second name) is no file of this library's.
std::string advice(const struct stat& st, const fs::path& file) {
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
    return "make it this account's alone (chmod 600 " + file.string() + ")";
  return "remove it or move it away";
}

// The files of the agent's own beside the index at `index`, whether they
// exist or not.
std::vector<fs::path> files_beside_index(const fs::path& index) {
  const fs::path copy = db::path_with_suffix(index, ".encrypting");
  std::vector<fs::path> files;
  // SQLite reads a rollback journal left beside a database and writes its
  // pages back into it, the database cut to the journal's length.
  for (const fs::path& file : {index, copy})
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.push_back(db::path_with_suffix(file, suffix));
  const std::string folder = parent_folder(index.string());
  files.emplace_back(vault::library_key_path(folder));
  for (std::string_view secret : vault::kSecretNames)
    files.push_back(fs::path(folder) / (std::string(secret) + ".secret"));
  return files;
}

}  // namespace

Result<void> check_index_folder(const AgentOptions& options) {
  const fs::path folder = parent_folder(options.index);
  // A folder already there keeps its mode: it may be the person's, read by
  // others (the files the agent keeps in it are owner-only).
  MORVEL_TRY_VOID(vault::create_private_folders(folder), "creating the index's folder " + folder.string());
  if (auto own = own_folder(folder); !own) return fail(refused_folder(own.error()));
  for (const fs::path& file : files_beside_index(options.index)) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error(std::strerror(errno)).context("a file beside the index cannot be looked at: " + file.string()));
    }
    if (auto why = not_own_file(st, true))
      return fail(Error("a file beside the index is refused: " + file.string() + ": " + *why +
                        "; nothing was read or changed: " + advice(st, file) + ", and start again"));
  }
  return {};
}

}  // namespace morvel::agent
