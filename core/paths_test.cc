/*
 * A table of path_below cases: a file below the folder, equal paths, doubled and trailing slashes,
 * a sibling sharing a name prefix, a shorter path and a different first folder. It also checks
 * that path_depth counts the root as one component.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

TEST(Paths, ComparedComponentByComponent) {
  struct Case {
    std::filesystem::path path, folder;
    std::optional<std::filesystem::path> rest;
  };
  const std::vector<Case> cases = {
      {"/a/b/c.jpg", "/a/b", std::filesystem::path("c.jpg")},
      {"/a/b", "/a/b", std::filesystem::path()},
      {"/a//b/c/", "/a/b/", std::filesystem::path("c")},
      {"/a/bc/d.jpg", "/a/b", std::nullopt},
      {"/a", "/a/b", std::nullopt},
      {"/x/b/c", "/a/b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_below(c.path, c.folder), c.rest) << c.path << " under " << c.folder;
  EXPECT_EQ(path_depth("/"), 1u);
  // "/a//b/" yields "/", "a" and "b", and the empty components are skipped, so the depth is 3.
  EXPECT_EQ(path_depth("/a//b/"), 3u);
}

}  // namespace
}  // namespace morvel
