// Paths compared as the file system sees them: component by component.
#pragma once

#include <filesystem>
#include <optional>

namespace morvel {

// The rest of `path` when `folder` contains it component by component
// (empty when the two are equal): /a/b contains /a/b/c, not /a/bc. Empty
// components, from a doubled or trailing "/", do not count.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether `folder` contains `path` and the two are not the same path.
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// How many non-empty components the path has: "/" counts one, "/a/b" three.
size_t path_depth(const std::filesystem::path& path);

}  // namespace morvel
