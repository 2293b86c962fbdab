/*
 * Makes a unique temporary directory per test and removes it, contents and all, on destruction;
 * the two listing helpers sort their results so a test can compare a folder against an expected
 * list.
 */
#include "core/testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace morvel::testing {

TempDir::TempDir() {
  // mkdtemp fills in the six X characters in place, so the template is a writable string and the
  // chosen name is read back from it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every call reports into ec instead of throwing, so no filesystem error escapes the destructor.
  std::error_code ec;
  // Tests make files read-only or unreadable on purpose; give access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> tree_listing(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  const auto add = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    // Each line holds path, mode, uid:gid and size, with size 0 for anything but a regular file;
    // lstat keeps a symlink from being followed.
    out.push_back(p.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                  std::to_string(st.st_gid) + " " + std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0));
  };
  add(folder);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    add(it->path());
  std::ranges::sort(out);
  return out;
}

}  // namespace morvel::testing
