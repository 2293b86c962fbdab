#include "scan/thumbs.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace morvel::scan {
namespace {

struct CachedFile {
  std::filesystem::path path;
  std::filesystem::file_time_type mtime;
  uint64_t size;
};

}  // namespace

Result<uint64_t> trim_thumbnail_cache(const std::filesystem::path& cache, uint64_t byte_limit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(cache, ec))) return uint64_t{0};

  std::vector<CachedFile> files;
  uint64_t total = 0;
  fs::recursive_directory_iterator it(cache, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail_with(Error(ec.message()), "reading the thumbnail cache " + cache.string());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail_with(Error(ec.message()), "reading the thumbnail cache " + cache.string());
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    uint64_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    auto mtime = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back({it->path(), mtime, size});
    total += size;
  }
  if (ec) return fail_with(Error(ec.message()), "reading the thumbnail cache " + cache.string());

  std::sort(files.begin(), files.end(), [](const CachedFile& a, const CachedFile& b) { return a.mtime < b.mtime; });
  uint64_t deleted = 0;
  for (const CachedFile& f : files) {
    // A limit of 0 deletes every file, empty ones included.
    if (byte_limit != 0 && total <= byte_limit) break;
    if (!fs::remove(f.path, ec) && ec)
      return fail_with(Error(ec.message()), "deleting the thumbnail " + f.path.string());
    total -= f.size;
    ++deleted;
  }
  return deleted;
}

}  // namespace morvel::scan
