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

Result<bool> library_folder_reachable(db::Connection& conn, const db::FolderRow& folder) {
  struct stat st {};
  if (::stat(folder.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (lists_something(folder.path)) return true;
  MORVEL_TRY(bool elsewhere, db::photos_all_on_other_devices(conn, folder.id, static_cast<int64_t>(st.st_dev)));
  return !elsewhere;
}

}  // namespace morvel::scan
