/*
 * Unpacks the keyword spotter's files from its downloaded archive into a folder under the models
 * folder, unless all members are already there. Under a process-wide mutex it checks presence,
 * then requires the archive and creates the folder. It clears part files left by ended processes
 * and streams the bzip2 tar. Each entry whose name equals a catalogue member is installed with its
 * size and digest checked. Entries that match no member are skipped. The call fails unless every
 * member was placed.
 */
#include "scan/kws.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "scan/tar_reader.h"
#include "vault/private_file.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

// Voice control may unpack from the request loop while a fetch thread
// restarts listening; they take turns.
std::mutex unpack_lock;

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(path, ec);
}

bool all_members_present(const fs::path& folder, std::span<const WakeArchiveMember> members) {
  return std::ranges::all_of(members, [&](const WakeArchiveMember& m) { return regular_file_at(folder / m.name); });
}

}  // namespace

Result<fs::path> unpack_wake_model(const fs::path& models, const ModelCatalogue& catalogue) {
  const fs::path folder = models / kWakeModelFolder;
  // Presence is checked under the lock, so a caller that waited sees the folder the other caller
  // completed.
  std::lock_guard lock(unpack_lock);
  if (all_members_present(folder, catalogue.wake_members)) return folder;

  const std::string archive_name(catalogue.wake_archive->name);
  const fs::path archive = models / archive_name;
  if (!regular_file_at(archive)) return fail(archive_name + " has not been downloaded");
  MORVEL_TRY_VOID(vault::create_private_folders(folder), "creating " + folder.string());
  // The predicate tells the cleanup which part files belong to members.
  remove_dead_part_files(folder, [&catalogue](std::string_view name) {
    return std::ranges::any_of(catalogue.wake_members, [&](const WakeArchiveMember& m) { return m.name == name; });
  });

  MORVEL_TRY(TarReader tar, TarReader::open(archive, Compression::Bzip2));
  // Members are counted once however often the archive repeats one.
  std::vector<bool> placed(catalogue.wake_members.size(), false);
  for (;;) {
    MORVEL_TRY(std::optional<TarEntry> entry, tar.next());
    if (!entry) break;
    if (!entry->name) continue;
    const auto member = std::ranges::find(catalogue.wake_members, *entry->name, &WakeArchiveMember::name);
    if (member == catalogue.wake_members.end()) continue;
    MORVEL_TRY_VOID(install_entry(tar, folder, member->name, member->sha256, member->size,
                                  {.mismatch = " in the wake model"}));
    // The member's index comes from its position in the catalogue. A repeated entry sets the same
    // flag again, so an archive with member 3 twice and member 4 missing counts 4, not 5.
    placed[static_cast<size_t>(member - catalogue.wake_members.begin())] = true;
  }
  const auto count = std::ranges::count(placed, true);
  if (count != static_cast<std::ptrdiff_t>(placed.size()))
    return fail("the wake model archive held " + std::to_string(count) + " of the " + std::to_string(placed.size()) +
                " files it should");
  return folder;
}

}  // namespace morvel::scan
