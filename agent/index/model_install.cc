/*
 * Installs the catalogue model files that are missing from the models folder by extracting them
 * from the Zstandard tar archive that ships with the application. `start_models_expansion` first
 * asks `models_incomplete` whether there is anything to do, then raises the shared installing flag
 * and runs `expand_models_archive` on its own thread. That function lists the missing catalogue
 * files and hands them to `expand`, which walks the archive entries and installs each wanted one
 * through `scan::install_entry`. When at least one file arrived it logs, publishes a "models"
 * event and wakes the indexer, and it lowers the flag as its last step.
 */
#include "agent/index/model_install.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "agent/log_targets.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "platform/executable.h"
#include "scan/part_file.h"
#include "scan/tar_reader.h"
#include "vault/private_file.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using scan::ModelFile;

// Uses the error_code overload, so a missing or unreadable path reads as false instead of
// throwing.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Copies every wanted file the archive holds into place; `installed` counts
// those placed, also when a later one fails.
Result<void> expand(const ModelsExpansion& job, const std::vector<const ModelFile*>& missing, int& installed) {
  // The folder is made owner-only before anything is written into it; the tests check that this
  // holds even under a umask of 0.
  MORVEL_TRY_VOID(vault::create_private_folders(job.models), "creating model directory " + job.models.string());
  log_event(LogLevel::Info, log_target::kModels, "expanding the models shipped with the application",
            {field_display("blob", job.archive.string()), field("missing", missing.size())});
  // The predicate accepts only catalogue names, so leftover part files are only considered when
  // their base is a catalogue file; a same-shaped part file under any other name stays.
  scan::remove_dead_part_files(job.models, [&job](std::string_view name) {
    return std::ranges::any_of(job.catalogue->files, [&](const ModelFile& f) { return f.name == name; });
  });

  Result<scan::TarReader> opened = scan::TarReader::open(job.archive, scan::Compression::Zstd);
  if (!opened) {
    // Keeps only the root error and rewrites the context: a failure to set up the decoder reads as
    // "reading <archive>", any other failure as "opening <archive>". Either way the path is named.
    const bool decoder = opened.error().phrase() == "setting up the decoder";
    return fail_with(Error(opened.error().root()), (decoder ? "reading " : "opening ") + job.archive.string());
  }
  scan::TarReader& tar = *opened;
  // Every entry is read in archive order; an empty optional from `next()` marks the end, and the
  // loop then returns success.
  for (;;) {
    Result<std::optional<scan::TarEntry>> entry = tar.next();
    if (!entry) return fail_with(std::move(entry.error()), "reading a model from the archive");
    if (!*entry) return {};
    // A nameless entry aborts the whole expansion instead of being skipped.
    if (!(*entry)->name) return fail("a model in the archive has an unreadable name");
    const std::string& name = *(*entry)->name;
    // Names are compared exactly with catalogue names; the tests show that entries nested under
    // folders still match by their last component.
    const auto wanted = std::ranges::find_if(missing, [&](const ModelFile* f) { return f->name == name; });
    // Entries for files that are already present, and entries the catalogue does not know, are
    // passed over.
    if (wanted == missing.end()) continue;
    const ModelFile& file = **wanted;
    // Size bounds the read and the digest checks it; the first failure returns at once, with
    // `installed` already counting the earlier files.
    MORVEL_TRY_VOID(scan::install_entry(tar, job.models, file.name, file.sha256, file.size,
                                        {.reading = "expanding " + name, .writing = "writing",
                                         .placing = "placing " + name}));
    ++installed;
  }
}

}  // namespace

// The variable wins even when it names no file. Otherwise, for /x/bin/morvel-agent,
// /x/bin/models.tar.zst is tried and then /x/Resources/models.tar.zst.
fs::path bundled_models_archive_for(const std::optional<fs::path>& executable,
                                                 const char* morvel_bundled_models) {
  constexpr const char* kArchive = "models.tar.zst";
  if (morvel_bundled_models) return morvel_bundled_models;
  if (executable) {
    const auto folder = executable->parent_path();
    std::error_code ec;
    for (const auto& candidate : {folder / kArchive, folder.parent_path() / "Resources" / kArchive})
      if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  // A bare relative name, resolved against the working directory by later filesystem calls.
  return kArchive;
}

fs::path bundled_models_archive() {
  return bundled_models_archive_for(platform::current_executable(), std::getenv("MORVEL_BUNDLED_MODELS"));
}

void publish_models_event(const proto::OutputSender& out, std::string_view group, std::string_view state,
                          uint64_t received, uint64_t total, const std::optional<std::string>& error) {
  proto::Json data = {{"bundle", group}, {"state", state}, {"received", received}, {"total", total}};
  // The key is always present, as null when there is no error.
  data["error"] = error ? proto::Json(*error) : proto::Json(nullptr);
  proto::emit_event(out, "models", std::move(data));
}

void expand_models_archive(const ModelsExpansion& job) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<const ModelFile*> missing;
  // Cursor that `next_missing_model_file` advances; the loop collects files until the function
  // returns null.
  size_t next = 0;
  while (const ModelFile* file = scan::next_missing_model_file(job.catalogue->files, job.models, &next))
    missing.push_back(file);

  int installed = 0;
  // With nothing missing, or no regular file at the archive path, there is only a debug line;
  // `installed` stays 0, so nothing is announced.
  if (missing.empty() || !is_regular(job.archive)) {
    log_event(LogLevel::Debug, log_target::kModels, "no bundled models to expand",
              {field_display("blob", job.archive.string()), field("missing", missing.size())});
  } else if (Result<void> done = expand(job, missing, installed); !done) {
    log_event(LogLevel::Error, "morvel_agent", "the models that came with the application could not be installed",
              {field_error("error", done.error())});
    installed = 0;  // a failed expansion announces nothing; its placed files are found by the next cycle
  }
  // Only a run that placed files is announced. An archive that holds none of the missing files
  // ends here silently.
  if (installed > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log_event(LogLevel::Info, "morvel_agent", "models that came with the application are installed",
              {field("models", installed), field("ms", static_cast<int64_t>(ms))});
    // The empty group and zero counters mark the installation as a whole rather than the fetch of
    // a named group.
    publish_models_event(job.out, "", "installed", 0, 0, std::nullopt);
    job.wake.send(IndexerWake::LookAgain);
  }
  // Lowered after the event and the wake, so the flag reads true until the announcements are out.
  job.installing->store(false);
}

std::optional<std::thread> start_models_expansion(ModelsExpansion job) {
  // No thread is started and the flag is left alone; the tests show this for a nonexistent archive
  // and for an archive path that is a folder.
  if (!scan::models_incomplete(job.archive, job.models, *job.catalogue)) return std::nullopt;
  // Raised before the spawn so the flag is true for the thread's whole life.
  job.installing->store(true);
  try {
    // The job is moved into the thread, which owns it; only the `installing` flag stays shared
    // with the caller.
    return std::thread([job = std::move(job)] {
      set_thread_name("models");
      expand_models_archive(job);
    });
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

}  // namespace morvel::agent
