#include "platform/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

namespace morvel::platform {
namespace {

// The table writes a space, tab, line feed or backslash in a path as a
// backslash and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The next line of `text`, which loses it.
std::string_view next_line(std::string_view& text) {
  const size_t end = std::min(text.find('\n'), text.size());
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return line;
}

// The next field of `line`, which loses it.
std::string_view next_field(std::string_view& line) {
  const size_t space = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, space);
  line.remove_prefix(std::min(space + 1, line.size()));
  return field;
}

}  // namespace

std::vector<MountSource> parse_mount_sources(std::string_view text) {
  std::vector<MountSource> mounts;
  while (!text.empty()) {
    // "36 35 98:0 /mnt1 /mnt2 rw ... - ext3 /dev/root rw": the mount point
    // fifth; after the optional fields' "-", the type and the source.
    std::string_view line = next_line(text);
    for (int skipped = 0; skipped < 4; ++skipped) next_field(line);
    const std::string_view point = next_field(line);
    const size_t end = line.find(" - ");
    if (end == std::string_view::npos) continue;
    line.remove_prefix(end + 3);
    next_field(line);
    mounts.push_back({unescape(point), unescape(next_field(line))});
  }
  return mounts;
}

std::set<Mount> parse_mount_table(std::string_view text) {
  std::set<Mount> mounts;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    // "36 35 98:0 /mnt1 /mnt2 rw ...": the id first, the mount point fifth.
    std::string_view fields[5];
    size_t count = 0;
    while (count < 5 && !line.empty()) fields[count++] = next_field(line);
    if (count == 5) mounts.emplace(std::string(fields[0]), unescape(fields[4]));
  }
  return mounts;
}

MountTable::MountTable() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) { mounts_ = read(); }

MountTable::~MountTable() {
  if (fd_ >= 0) ::close(fd_);
}

std::set<Mount> MountTable::read() const {
  if (fd_ < 0) return {};
  std::string text;
  char buffer[16 * 1024];
  if (::lseek(fd_, 0, SEEK_SET) != 0) return mounts_;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return mounts_;  // a table half read would show mounts that are there as gone
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return parse_mount_table(text);
}

std::set<std::string> MountTable::changed_points() {
  std::set<Mount> now = read();
  std::set<Mount> changed;
  std::ranges::set_symmetric_difference(mounts_, now, std::inserter(changed, changed.end()));
  mounts_ = std::move(now);
  std::set<std::string> points;
  for (const auto& [id, point] : changed) points.insert(point);
  return points;
}

}  // namespace morvel::platform
