#include "scan/unmounted_drives.h"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "core/paths.h"
#include "scan/folder_reach.h"

namespace morvel::scan {
namespace {

// The folder that holds both files: their common part up to its last "/".
std::string common_folder(std::string_view a, std::string_view b) {
  size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  const size_t slash = a.substr(0, same).rfind('/');
  if (slash == std::string_view::npos) return std::string(a.substr(0, same));
  return std::string(a.substr(0, slash == 0 ? 1 : slash));
}

// The deepest directory there is now on the way from the library folder
// down to `inner` (links below the folder are not followed, as the walk
// follows none).
std::string deepest_there(const std::string& folder, const std::string& inner) {
  std::filesystem::path at = folder;
  const auto rest = path_below(inner, folder);
  if (!rest) return folder;
  for (const auto& part : *rest) {
    if (part.empty()) continue;
    const std::filesystem::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    at = next;
  }
  return at.string();
}

bool is_mount_point(const std::string& dir, uint64_t device) {
  struct stat parent {};
  return ::stat((std::filesystem::path(dir) / "..").c_str(), &parent) == 0 &&
         static_cast<uint64_t>(parent.st_dev) != device;
}

// Whether the drive `dev`, reached through `dir`, is away.
Result<bool> drive_away(db::Connection& conn, const std::string& dir, int64_t dev) {
  // Most often the photos were deleted from a folder that is still there:
  // told by its device alone, before anything is listed.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && static_cast<int64_t>(st.st_dev) == dev) return false;
  const FolderLook look = look_at_folder(dir);
  if (!look.directory) return true;  // the library folder went meanwhile: it keeps everything
  if (!look.lists_something) return true;
  if (is_mount_point(dir, look.device)) return false;
  MORVEL_TRY(bool own, db::photos_on_device_below(conn, dir, static_cast<int64_t>(look.device)));
  return !own;
}

}  // namespace

Result<int64_t> keep_photos_of_unmounted_drives(db::Connection& conn, const std::string& folder_path,
                                                const db::UnseenRows& rows) {
  MORVEL_TRY(auto devices, db::unseen_by_device(conn, rows));
  int64_t kept = 0;
  for (const db::UnseenOnDevice& unseen : devices) {
    const std::string dir = deepest_there(folder_path, common_folder(unseen.first_path, unseen.last_path));
    MORVEL_TRY(bool away, drive_away(conn, dir, unseen.dev));
    if (!away) continue;
    MORVEL_TRY(int64_t stamped, db::keep_unseen_on_device(conn, rows, unseen.dev));
    kept += stamped;
  }
  return kept;
}

}  // namespace morvel::scan
