#include "agent/upkeep/old_thumbnails.h"

#include <cstring>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "vault/private_file.h"
#include "vault/seal.h"

namespace morvel::agent {

Result<uint64_t> seal_plain_thumbnails(const std::filesystem::path& cache, const vault::Key32& key) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(cache, ec)) return uint64_t{0};
  // Collect first: sealing replaces files while the walk would still run.
  std::vector<fs::path> candidates;
  fs::recursive_directory_iterator it(cache, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return fail_with(vault::io_error(ec), "walking " + cache.string());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail_with(vault::io_error(ec), "walking " + cache.string());
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (it->path().extension() == ".jpg") candidates.push_back(it->path());
  }
  uint64_t sealed = 0;
  for (const auto& path : candidates) {
    MORVEL_TRY(auto bytes, vault::read_whole_file(path.string()), "reading " + path.string());
    if (!bytes) continue;  // trimmed meanwhile
    if (bytes->size() >= 4 && std::memcmp(bytes->data(), "MRE1", 4) == 0) continue;
    MORVEL_TRY(auto sealed_bytes, vault::seal_file(key, *bytes));
    MORVEL_TRY_VOID(vault::write_private_file(path.string(), sealed_bytes));
    ++sealed;
  }
  return sealed;
}

void seal_old_thumbnails(std::filesystem::path cache, vault::Key32 key) {
  auto sealed = seal_plain_thumbnails(cache, key);
  if (!sealed) {
    log_event(LogLevel::Warn, "morvel_agent::upkeep", "sealing old thumbnails stopped",
              {{"error", sealed.error().text()}});
  } else if (*sealed > 0) {
    log_event(LogLevel::Info, "morvel_agent::upkeep", "thumbnails from before encryption are sealed",
              {{"sealed", std::to_string(*sealed)}});
  }
}

}  // namespace morvel::agent
