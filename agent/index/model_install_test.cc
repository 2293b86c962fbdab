/*
 * Tests the models expansion end to end through `start_models_expansion` on a real thread, in a
 * temporary folder, with a test catalogue whose three wanted files are short texts. The fixture
 * keeps the channels and the installing flag, so each test can inspect logs, "models" events,
 * wakes and the flag after the thread has been joined. The cases cover owner-only permissions
 * under a umask of 0, matching entries by the last component of their path, a failure that keeps
 * earlier files and announces nothing, quiet runs with nothing to do, absent or malformed
 * archives, clearing part files of ended processes, and the order in which the bundled archive is
 * looked up.
 */
#include "agent/index/model_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "agent/testing/log_capture.h"
#include "agent/testing/model_install.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"
#include "scan/testing/tar_files.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TestCatalogue;
using testing::write_file;


// A models folder, the archive beside it, a catalogue whose files are small
// texts, and the channels the expansion talks through.
class Expansion : public ::testing::Test {
 protected:
  // Each of the three names gets the bytes "the bytes of <name>\n". The catalogue learns them from
  // a copy under described/, which is outside the models folder, so those three start out missing.
  Expansion() {
    fs::create_directories(models_);
    // The texts the archive carries, described to the catalogue.
    for (const char* name : {"siglip2-tokenizer.json", "yunet-2023mar.onnx", "ppocr-keys-v1.txt"}) {
      bytes_[name] = std::string("the bytes of ") + name + "\n";
      catalogue_.describe(name, write_file(dir_.path() / "described" / name, bytes_[name]));
    }
    // Every other catalogue file is in place already.
    for (const scan::ModelFile& f : catalogue_.get().files)
      if (!bytes_.contains(std::string(f.name))) write_file(models_ / std::string(f.name), "present");
  }

  void pack(const std::vector<scan::testing::TarItem>& items) {
    ASSERT_TRUE(scan::testing::make_tar(archive_, "zstd", items));
  }
  // Uses the fixture's channels and flag, so their state outlives the job.
  ModelsExpansion job() {
    return {archive_, models_, channels_.out(), channels_.wake_sender(), installing_, &catalogue_.get()};
  }
  // Runs the expansion on its own thread, as start-up does, to its end.
  bool expand() {
    // Joined at once; the result is false when `start_models_expansion` decided that nothing
    // needed expanding.
    std::optional<std::thread> thread = start_models_expansion(job());
    if (thread) thread->join();
    return thread.has_value();
  }
  // Yields an empty string when the file is absent, because the failed stream reads nothing.
  std::string installed(const char* name) const {
    std::ifstream in(models_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  morvel::testing::TempDir dir_;
  fs::path models_ = dir_.path() / "models";
  fs::path archive_ = dir_.path() / "models.tar.zst";
  TestCatalogue catalogue_;
  std::map<std::string, std::string> bytes_;
  // Shared with the job so the test can read the flag after the thread has ended.
  std::shared_ptr<std::atomic<bool>> installing_ = std::make_shared<std::atomic<bool>>(false);
  testing::ModelChannels channels_;
};

// The models folder is part of the data folder: made owner-only, with
// owner-only files, whatever the umask.
TEST_F(Expansion, UnderAUmaskOfZeroTheModelsAreTheAccountsAlone) {
  // Removed so that the expansion itself creates the folder under the umask set below.
  fs::remove_all(models_);
  pack({{"yunet-2023mar.onnx", bytes_["yunet-2023mar.onnx"]}, {"ppocr-keys-v1.txt", bytes_["ppocr-keys-v1.txt"]}});
  // The old umask is restored before any assertion, so a failed assertion cannot leave the process
  // with a umask of 0.
  const mode_t old_umask = ::umask(0);
  const bool ran = expand();
  ::umask(old_umask);
  ASSERT_TRUE(ran);
  // owner_all is 0700 for the folder; the files below must be 0600.
  EXPECT_EQ(fs::status(models_).permissions(), fs::perms::owner_all);
  for (const char* name : {"yunet-2023mar.onnx", "ppocr-keys-v1.txt"}) {
    EXPECT_EQ(installed(name), bytes_[name]);
    EXPECT_EQ(fs::status(models_ / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
}

TEST_F(Expansion, InstallsWhatIsMissingByLastComponent) {
  // One entry is nested two folders deep, one is unrelated, one sits at the top level and one is
  // nested two deep under other names; all three wanted files must land, and the unrelated one
  // must not.
  pack({{"models/content/siglip2-tokenizer.json", bytes_["siglip2-tokenizer.json"]},
        {"unrelated.txt", "not a catalogue file"},
        {"yunet-2023mar.onnx", bytes_["yunet-2023mar.onnx"]},
        {"deep/er/ppocr-keys-v1.txt", bytes_["ppocr-keys-v1.txt"]}});
  LogCapture log;
  ASSERT_TRUE(expand());
  for (const auto& [name, bytes] : bytes_) EXPECT_EQ(installed(name.c_str()), bytes) << name;
  // A successful run leaves no part files behind.
  EXPECT_EQ(std::ranges::count_if(morvel::testing::file_names(models_), [](const std::string& n) { return n.ends_with(".part"); }), 0);
  EXPECT_FALSE(fs::exists(models_ / "unrelated.txt"));

  const auto done = log.with_message("models that came with the application are installed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "morvel_agent");
  // Three installed out of three missing, so both fields read "3".
  EXPECT_EQ(done[0].field("models"), "3");
  EXPECT_EQ(log.with_message("expanding the models shipped with the application")[0].field("missing"), "3");
  // Exactly one event, with the keys in byte order and the error as null.
  EXPECT_EQ(channels_.models_events(), std::vector<proto::Json>{proto::Json::parse(
                                    R"({"bundle":"","error":null,"received":0,"state":"installed","total":0})")});
  EXPECT_EQ(channels_.wakes(), 1u);
  EXPECT_FALSE(installing_->load());
}

// The tokenizer precedes a bad yunet-2023mar.onnx in the archive, so the tokenizer is placed
// before the failure stops the run.
TEST_F(Expansion, AFailureKeepsWhatWasPlacedAndAnnouncesNothing) {
  struct Case {
    std::string what;
    std::string yunet;  // the archive's yunet-2023mar.onnx, after the tokenizer
    std::string error;
  };
  const std::string good = bytes_["yunet-2023mar.onnx"];
  std::string corrupt = good;
  // Flips the lowest bit of the first byte: the size is unchanged, so only the digest check can
  // catch it.
  corrupt[0] ^= 1;
  const std::vector<Case> cases = {
      {"a wrong digest", corrupt, "yunet-2023mar.onnx hashed to "},
      {"too long", good + "more", "yunet-2023mar.onnx is " + std::to_string(good.size() + 4) + " bytes, expected " +
                                      std::to_string(good.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case installed the tokenizer; removing it makes it missing again, so each case
    // starts alike.
    fs::remove(models_ / "siglip2-tokenizer.json");
    pack({{"siglip2-tokenizer.json", bytes_["siglip2-tokenizer.json"]}, {"yunet-2023mar.onnx", c.yunet}});
    LogCapture log;
    ASSERT_TRUE(expand());
    const auto failed = log.with_message("the models that came with the application could not be installed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LogLevel::Error);
    // Compared as a prefix because the message goes on with the computed digest.
    EXPECT_TRUE(failed[0].field("error").starts_with(c.error)) << failed[0].field("error");
    EXPECT_EQ(installed("siglip2-tokenizer.json"), bytes_["siglip2-tokenizer.json"]) << "placed before, stays";
    EXPECT_FALSE(fs::exists(models_ / "yunet-2023mar.onnx"));
    EXPECT_EQ(std::ranges::count_if(morvel::testing::file_names(models_), [](const std::string& n) { return n.ends_with(".part"); }), 0);
    // The channels are shared across both cases, so an empty list here means neither case
    // announced anything.
    EXPECT_TRUE(channels_.models_events().empty());
    EXPECT_EQ(channels_.wakes(), 0u);
    EXPECT_FALSE(installing_->load());
  }
}

// First with all files present, then with a file missing that the archive does not hold.
TEST_F(Expansion, NothingToDoIsQuiet) {
  // Whatever the archive holds is in place already: nothing is installed,
  // announced or woken for.
  for (const auto& [name, bytes] : bytes_) write_file(models_ / name, bytes);
  pack({{"yunet-2023mar.onnx", bytes_["yunet-2023mar.onnx"]}});
  LogCapture log;
  // A complete folder makes `start_models_expansion` return no thread, so the body is called
  // directly to check its own quiet path.
  EXPECT_FALSE(expand()) << "a complete folder needs no expansion thread";
  expand_models_archive(job());
  EXPECT_EQ(log.with_message("no bundled models to expand").size(), 1u);
  EXPECT_TRUE(log.with_message("models that came with the application are installed").empty());
  EXPECT_TRUE(channels_.models_events().empty());
  EXPECT_EQ(channels_.wakes(), 0u);

  // The archive holds nothing the folder lacks.
  fs::remove(models_ / "ppocr-keys-v1.txt");
  pack({{"yunet-2023mar.onnx", bytes_["yunet-2023mar.onnx"]}});
  EXPECT_TRUE(expand());
  EXPECT_TRUE(log.with_message("models that came with the application are installed").empty());
  EXPECT_TRUE(channels_.models_events().empty());
  EXPECT_EQ(channels_.wakes(), 0u);
  EXPECT_FALSE(installing_->load());
}

// Neither a nonexistent path nor a folder counts as an archive, so there is no thread and the flag
// stays false.
TEST_F(Expansion, NoArchiveNoThread) {
  // Where MORVEL_BUNDLED_MODELS points at nothing, or at a folder.
  for (const fs::path& archive : {dir_.path() / "nowhere.tar.zst", dir_.path()}) {
    archive_ = archive;
    EXPECT_FALSE(expand()) << archive;
    EXPECT_FALSE(installing_->load());
  }
  // An archive that is no Zstandard tar fails with its path named.
  write_file(archive_ = dir_.path() / "models.tar.zst", "not an archive");
  LogCapture log;
  ASSERT_TRUE(expand());
  const auto failed = log.with_message("the models that came with the application could not be installed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].field("error").find("models.tar.zst"), std::string::npos) << failed[0].field("error");
}

TEST_F(Expansion, PartFilesOfEndedProcessesAreCleared) {
  // The child exits at once and is reaped, so its pid belongs to an ended process.
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = "." + std::to_string(child) + "-3.part";
  write_file(models_ / ("yunet-2023mar.onnx" + dead), "left over");
  // The models folder may be one the person named: a download of theirs
  // under a name of the same shape, and a file another account left under
  // one of the catalogue's names, are not the agent's to remove.
  write_file(models_ / ("backup" + dead), "the person's download");
  const fs::path foreign = models_ / ("yunet-2023mar.onnx." + std::to_string(child) + "-4.part");
  write_file(foreign, "another account's");
  // Handing the file to another account can fail without the needed privilege; the file is then
  // removed and not expected to remain.
  const bool given = platform::testing::give_to_another_account(foreign);
  if (!given) fs::remove(foreign);
  pack({{"yunet-2023mar.onnx", bytes_["yunet-2023mar.onnx"]}});
  ASSERT_TRUE(expand());
  std::vector<std::string> parts;
  std::ranges::copy_if(morvel::testing::file_names(models_), std::back_inserter(parts),
                       [](const std::string& n) { return n.ends_with(".part"); });
  std::vector<std::string> kept = {"backup" + dead};
  if (given) kept.push_back(foreign.filename().string());
  std::ranges::sort(parts);
  std::ranges::sort(kept);
  // Of the leftovers only the catalogue-named part file owned by this account is gone.
  EXPECT_EQ(parts, kept);
}

// Covers the lookup order: a pinned value is returned as given even though no such file exists;
// with no file anywhere the bare name is returned; a file in Resources is found; then a file
// beside the executable takes precedence over it.
TEST(BundledModels, TheBundledArchiveIsFoundBesideOrInResources) {
  morvel::testing::TempDir dir;
  const auto exe = dir.path() / "bin" / "morvel-agent";
  std::filesystem::create_directories(dir.path() / "bin");
  EXPECT_EQ(bundled_models_archive_for(exe, "/pinned/models.tar.zst"), "/pinned/models.tar.zst");
  EXPECT_EQ(bundled_models_archive_for(exe, nullptr), "models.tar.zst");
  EXPECT_EQ(bundled_models_archive_for(std::nullopt, nullptr), "models.tar.zst");
  std::filesystem::create_directories(dir.path() / "Resources");
  std::ofstream(dir.path() / "Resources" / "models.tar.zst") << "x";
  EXPECT_EQ(bundled_models_archive_for(exe, nullptr), dir.path() / "Resources" / "models.tar.zst");
  std::ofstream(dir.path() / "bin" / "models.tar.zst") << "x";
  EXPECT_EQ(bundled_models_archive_for(exe, nullptr), dir.path() / "bin" / "models.tar.zst");
}

}  // namespace
}  // namespace morvel::agent
