/*
 * path_below walks both paths component by component in step, skipping empty components, and
 * returns what is left of `path` once `folder` runs out. strictly_below and path_depth build on
 * the same skipping of empty components.
 */
#include "core/paths.h"

namespace morvel {

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin(), f = folder.begin();
  const auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(p, path.end());
    skip_empty(f, folder.end());
    if (f == folder.end()) break;
    // With "/a/bc" under "/a/b", the component "bc" differs from "b", so there is no result.
    if (p == path.end() || *p != *f) return std::nullopt;
    ++p, ++f;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto rest = path_below(path, folder);
  // The result is empty only when the two paths are equal, so an empty result does not count as
  // below.
  return rest && !rest->empty();
}

size_t path_depth(const std::filesystem::path& path) {
  size_t depth = 0;
  for (const auto& part : path)
    if (!part.empty()) ++depth;
  return depth;
}

}  // namespace morvel
