#include "scan/unmounted_drives.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/paths.h"
#include "db/folders.h"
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

// Whether the way goes all the way down to `folder`.
bool reaches(const Way& way, const std::string& folder) {
  const auto rest = path_below(folder, way.dir);
  return rest && rest->empty();
}

// Where a drive's photos that a walk did not see are now.
enum class Drive {
  Here,       // their drive is there: they went, as deleted photos do
  Away,       // their drive is away: they wait for it
  Elsewhere,  // their file system is mounted at another place the library holds
};

// The file systems the library's folders hold, looked up at most once.
class LibraryFileSystems {
 public:
  explicit LibraryFileSystems(db::Connection& conn) : conn_(conn) {}
  Result<bool> hold(const std::string& uuid) {
    if (!uuids_) {
      MORVEL_TRY(auto folders, db::list_folders(conn_));
      std::vector<std::string> paths;
      for (const db::FolderRow& folder : folders) paths.push_back(folder.path);
      uuids_ = platform::file_systems_within(paths);
    }
    return uuids_->contains(uuid);
  }

 private:
  db::Connection& conn_;
  std::optional<std::set<std::string>> uuids_;
};

// Where the drive of `group`, whose photos lay at the end of `way`, is.
Result<Drive> drive_of(db::Connection& conn, const std::optional<Way>& way, const db::UnseenInFolder& group,
                       LibraryFileSystems& library) {
  if (!way) return Drive::Away;  // the library folder went meanwhile: it keeps everything
  // A file system known by its UUID is away unless it is the one there now:
  // another card in its place, or the disk beneath shown, holds other photos
  // whatever their names. One that cannot be told now counts as another.
  // Mounted at another place in the library (a card in another slot, a
  // second mount of it taken away, a copy of it unmounted), its photos of a
  // path that is gone went; not those another drive mounted on the way
  // covers, which may lie beneath it.
  if (group.fs_uuid) {
    const auto here = platform::file_system_of(way->dir);
    if (here && here->uuid == group.fs_uuid) return Drive::Here;
    if (way->mount_point || way->mount_above) return Drive::Away;
    MORVEL_TRY(bool elsewhere, library.hold(*group.fs_uuid));
    return elsewhere ? Drive::Elsewhere : Drive::Away;
  }
  // Photos recorded before UUIDs were kept, in a folder that lies on a file
  // system with one now, none of them found there: that file system may be
  // another card in their drive's place. They wait for their own files.
  if (reaches(*way, group.folder)) {
    const auto here = platform::file_system_of(way->dir);
    if (here && here->uuid) return Drive::Away;
  }
  const int64_t dev = group.dev;
  // Most often the photos were deleted from a folder that is still there.
  if (static_cast<int64_t>(way->device) == dev) return Drive::Here;
  // A drive mounted above: the one that held them, under another device
  // number now, or another in its place.
  if (way->mount_above) return Drive::Here;
  if (!look_at_folder(way->dir).lists_something) return Drive::Away;
  if (way->mount_point) return Drive::Here;
  MORVEL_TRY(bool own, db::photos_on_device_below(conn, way->dir, static_cast<int64_t>(way->device)));
  return own ? Drive::Here : Drive::Away;
}

// Whether a file or anything else is at `path` (or it cannot be told).
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The photos of a drive mounted elsewhere that wait: those whose path still
// holds something (another drive's file), where their own may come back.
std::vector<int64_t> still_placed(const std::vector<db::PhotoAt>& photos) {
  std::vector<int64_t> ids;
  for (const db::PhotoAt& photo : photos)
    if (path_exists(photo.path)) ids.push_back(photo.id);
  return ids;
}

}  // namespace

Result<int64_t> keep_photos_of_unmounted_drives(db::Connection& conn, const std::string& folder_path,
                                                const db::UnseenRows& rows) {
  MORVEL_TRY(auto groups, db::unseen_by_folder(conn, rows));
  LibraryFileSystems library(conn);
  // Folders whose way ends at the same directory share one look at it.
  std::map<std::tuple<std::string, int64_t, std::optional<std::string>, bool>, Drive> drive_at;
  int64_t kept = 0;
  for (const db::UnseenInFolder& group : groups) {
    const auto way = way_down(folder_path, group.folder);
    const bool reached = way && reaches(*way, group.folder);
    auto [verdict, fresh] =
        drive_at.try_emplace({way ? way->dir : std::string(), group.dev, group.fs_uuid, reached}, Drive::Away);
    if (fresh) {
      MORVEL_TRY(verdict->second, drive_of(conn, way, group, library));
    }
    if (verdict->second == Drive::Here) continue;
    if (verdict->second == Drive::Away) {
      MORVEL_TRY(int64_t stamped, db::keep_unseen_in_folder(conn, rows, group));
      kept += stamped;
      continue;
    }
    MORVEL_TRY(auto unseen, db::unseen_in_folder(conn, rows, group));
    MORVEL_TRY(int64_t stamped, db::keep_photos(conn, still_placed(unseen), rows.generation));
    kept += stamped;
  }
  return kept;
}

Result<std::vector<int64_t>> photos_away_with(db::Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto place, db::place_of_photo(conn, photo_id));
  if (!place) return std::vector<int64_t>{};
  LibraryFileSystems library(conn);
  MORVEL_TRY(Drive drive, drive_of(conn, way_down(place->library_folder, place->group.folder), place->group, library));
  if (drive == Drive::Here) return std::vector<int64_t>{};
  MORVEL_TRY(auto photos, db::photos_in_group(conn, place->group));
  if (drive == Drive::Elsewhere) return still_placed(photos);
  std::vector<int64_t> ids;
  for (const db::PhotoAt& photo : photos) ids.push_back(photo.id);
  return ids;
}

}  // namespace morvel::scan
