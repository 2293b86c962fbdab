#include "scan/unmounted_drives.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/paths.h"
#include "platform/file_system.h"
#include "scan/folder_reach.h"

namespace morvel::scan {
namespace {

// The way from the library folder down to the folder that held a drive's
// photos, as far as it goes now: the deepest directory there (links below
// the library folder are not followed, as the walk follows none), its
// device, and where other file systems are mounted on the way.
struct Way {
  std::string dir;
  uint64_t device = 0;
  bool mount_above = false;  // a directory between the library folder and `dir` is a mount point
  bool mount_point = false;  // `dir` itself is one (never the library folder)
};

std::optional<Way> way_down(const std::string& folder, const std::string& inner) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Way way{folder, static_cast<uint64_t>(st.st_dev)};
  const auto rest = path_below(inner, folder);
  if (!rest) return way;
  std::filesystem::path at = folder;
  for (const auto& part : *rest) {
    if (part.empty()) continue;
    const std::filesystem::path next = at / part;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    way.mount_above = way.mount_above || way.mount_point;
    way.mount_point = static_cast<uint64_t>(st.st_dev) != way.device;
    way.device = static_cast<uint64_t>(st.st_dev);
    at = next;
  }
  way.dir = at.string();
  return way;
}

// Whether the drive of `group`, whose photos lay at the end of `way`, is away.
Result<bool> drive_away(db::Connection& conn, const std::optional<Way>& way, const db::UnseenInFolder& group) {
  if (!way) return true;  // the library folder went meanwhile: it keeps everything
  // A file system known by its UUID is away unless it is the one there now:
  // another card in its place, or the disk beneath shown, holds other photos
  // whatever their names. One that cannot be told now counts as another.
  if (group.fs_uuid) {
    const auto here = platform::file_system_of(way->dir);
    return !here || here->uuid != group.fs_uuid;
  }
  const int64_t dev = group.dev;
  // Most often the photos were deleted from a folder that is still there.
  if (static_cast<int64_t>(way->device) == dev) return false;
  // A drive mounted above: the one that held them, under another device
  // number now, or another in its place.
  if (way->mount_above) return false;
  if (!look_at_folder(way->dir).lists_something) return true;
  if (way->mount_point) return false;
  MORVEL_TRY(bool own, db::photos_on_device_below(conn, way->dir, static_cast<int64_t>(way->device)));
  return !own;
}

}  // namespace

Result<int64_t> keep_photos_of_unmounted_drives(db::Connection& conn, const std::string& folder_path,
                                                const db::UnseenRows& rows) {
  MORVEL_TRY(auto groups, db::unseen_by_folder(conn, rows));
  // Folders whose way ends at the same directory share one look at it.
  std::map<std::tuple<std::string, int64_t, std::optional<std::string>>, bool> away_at;
  int64_t kept = 0;
  for (const db::UnseenInFolder& group : groups) {
    const auto way = way_down(folder_path, group.folder);
    auto [verdict, fresh] = away_at.try_emplace({way ? way->dir : std::string(), group.dev, group.fs_uuid}, true);
    if (fresh) {
      MORVEL_TRY(bool away, drive_away(conn, way, group));
      verdict->second = away;
    }
    if (!verdict->second) continue;
    MORVEL_TRY(int64_t stamped, db::keep_unseen_in_folder(conn, rows, group));
    kept += stamped;
  }
  return kept;
}

Result<std::vector<int64_t>> photos_away_with(db::Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto place, db::place_of_photo(conn, photo_id));
  if (!place) return std::vector<int64_t>{};
  MORVEL_TRY(bool away, drive_away(conn, way_down(place->library_folder, place->group.folder), place->group));
  if (!away) return std::vector<int64_t>{};
  return db::photos_in_group(conn, place->group);
}

}  // namespace morvel::scan
