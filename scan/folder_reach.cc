#include "scan/folder_reach.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include "db/walk_rows.h"

namespace morvel::scan {
namespace {

// Whether the directory lists an entry a walk would look at (hidden ones it
// never does); true when it cannot be listed.
bool lists_something(const std::string& path) {
  DIR* listing = ::opendir(path.c_str());
  if (!listing) return true;
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with('.')) continue;
    found = true;
    break;
  }
  ::closedir(listing);
  return found;
}

}  // namespace

FolderLook look_at_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {.directory = true, .device = static_cast<uint64_t>(st.st_dev), .lists_something = lists_something(path)};
}

Result<bool> library_folder_reachable(db::Connection& conn, const db::FolderRow& folder) {
  const FolderLook look = look_at_folder(folder.path);
  if (!look.directory) return false;
  if (look.lists_something) return true;
  MORVEL_TRY(bool elsewhere, db::photos_all_on_other_devices(conn, folder.id, static_cast<int64_t>(look.device)));
  return !elsewhere;
}

}  // namespace morvel::scan
