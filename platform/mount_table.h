// The system's mount table, as far as the folder watcher needs it: which
// mounts there are and where, and a descriptor that polls readable
// (POLLPRI) whenever a drive is mounted or unmounted anywhere. Nothing of
// this shows in the events of a watched directory: a drive mounted on one
// leaves its watch on the directory it covers.
//
//   MountTable table;
//   pollfd fd{table.fd(), POLLPRI, 0};
//   ... poll ...; for (const std::string& point : table.changed_points()) ...
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::platform {

// A mount: its id (a new one for every mount, also at the same place) and
// its mount point, with the table's escapes undone.
using Mount = std::pair<std::string, std::string>;

// The mounts a /proc/self/mountinfo text lists.
std::set<Mount> parse_mount_table(std::string_view text);

// A mount's point and source (a device node for a disk, or what stands for
// one: "tmpfs", a share), with the table's escapes undone.
struct MountSource {
  std::string point;
  std::string source;
};
// The mounts a /proc/self/mountinfo text lists, in its order: of two at one
// place, the later is mounted on top.
std::vector<MountSource> parse_mount_sources(std::string_view text);

class MountTable {
 public:
  // Opens the table and reads it; without it (no /proc) `fd` is -1 and no
  // change is ever reported.
  MountTable();
  ~MountTable();
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  int fd() const { return fd_; }
  // Reads the table again: the mount points where a mount came or went
  // since the last reading, each once.
  std::set<std::string> changed_points();

 private:
  std::set<Mount> read() const;

  int fd_ = -1;
  std::set<Mount> mounts_;
};

}  // namespace morvel::platform
