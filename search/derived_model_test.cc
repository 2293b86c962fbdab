#include "search/derived_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"
#include "search/testing/text_models.h"
#include "search/text_tower.h"

namespace morvel::search {
namespace {

namespace fs = std::filesystem;
using scan::testing::LogRecorder;

const std::vector<std::string> kTexts = {"sunset", "beach", "sunset over the beach", "bea sun bea sun beach"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process maps `file` now (a tower made in place keeps its copy mapped).
bool mapped(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(" " + file.string())) return true;
  return false;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A model's bytes with a stretch of its last weights changed (each int8
// weight moved by 128) well away from the 64 KiB at either end.
std::string with_middle_changed(std::string bytes) {
  const size_t end = bytes.size() - 96 * 1024;
  for (size_t at = end - 128 * 1024; at < end; ++at) bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
  return bytes;
}

bool logged(const std::vector<scan::testing::LoggedLine>& lines, LogLevel level, std::string_view message) {
  for (const auto& line : lines)
    if (line.level == level && line.message == message) return true;
  return false;
}

// A models folder with the layered stand-in (whose projection and layer
// norm the optimiser fuses, so the copy holds kernels the model does not
// name), and the agent's folder for the copy beside it.
class OptimisedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::stand_in_text_models(dir_.path() / "models", 768, /*layered=*/true);
    ASSERT_TRUE(made) << made.error().text();
    models_ = *made;
    ASSERT_TRUE(scan::init_inference_runtime());
  }
  void TearDown() override { wait_for_optimised_copy(); }

  // The text model of `models`, the fixture's own when empty.
  fs::path model(const fs::path& models = {}) const {
    return (models.empty() ? models_ : models) / std::string(kTextModel);
  }
  // Where the model's copy is kept as the model is now.
  fs::path copy(const fs::path& models = {}) const {
    auto source = optimised_copy_source(model(models));
    EXPECT_TRUE(source);
    return optimised_copy_path(model(models), derived_, source ? *source : "");
  }
  fs::path record() const { return fs::path(copy().string() + ".source"); }
  size_t files_kept() const {
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(derived_)) ++files;
    return files;
  }

  std::vector<std::vector<float>> embeddings(const TextTower& tower) {
    std::vector<std::vector<float>> all;
    for (const std::string& text : kTexts) {
      auto e = embed_query(tower, text);
      EXPECT_TRUE(e) << text << ": " << e.error().text();
      all.push_back(e ? *e : std::vector<float>{});
    }
    return all;
  }
  // What the model gives loaded as it is, without any copy.
  std::vector<std::vector<float>> reference(const fs::path& models = {}) {
    auto tower = load_text_tower(models.empty() ? models_ : models);
    EXPECT_TRUE(tower);
    return tower ? embeddings(*tower) : std::vector<std::vector<float>>{};
  }
  // Loads the tower through the copy's folder, checks that it embeds as
  // expected and whether it came from the copy (which a tower made in place
  // keeps mapped, and no longer once let go), then waits for a copy being
  // made. Gives what was logged meanwhile.
  std::vector<scan::testing::LoggedLine> load_expecting(const std::vector<std::vector<float>>& expected,
                                                        bool from_copy, const fs::path& models = {}) {
    LogRecorder log;
    auto tower = load_text_tower(models.empty() ? models_ : models, derived_);
    EXPECT_TRUE(tower);
    if (tower) {
      EXPECT_EQ(mapped(copy(models)), from_copy);
      EXPECT_EQ(embeddings(*tower), expected);
    }
    tower.reset();  // as the idle release lets it go
    EXPECT_FALSE(mapped(copy(models)));
    wait_for_optimised_copy();
    return log.lines();
  }
  // Loads the tower once with the folder and lets the copy be made.
  void make_the_copy() {
    ASSERT_TRUE(load_text_tower(models_, derived_));
    wait_for_optimised_copy();
    ASSERT_TRUE(fs::exists(copy()));
  }

  morvel::testing::TempDir dir_;
  fs::path models_;
  fs::path derived_ = dir_.path() / "cache" / std::string(kDerivedModelsFolder);
};

TEST_F(OptimisedCopyTest, TheCopyEmbedsExactlyAsTheModelAndIsMappedWhileTheTowerLives) {
  const auto expected = reference();
  // A part file a process left behind when it ended is cleared away.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::create_directories(derived_);
  const fs::path leftover = derived_ / (copy().filename().string() + "." + std::to_string(gone) + "-1.part");
  std::ofstream(leftover) << "half a copy";

  // The first load comes from the model; the copy is made after it.
  EXPECT_TRUE(logged(load_expecting(expected, /*from_copy=*/false), LogLevel::Info, "optimised copy of a model made"));
  EXPECT_FALSE(fs::exists(leftover));
  // The copy holds the optimiser's fused kernels in place of the model's ops.
  const std::string made = read_file(copy());
  EXPECT_NE(made.find("DynamicQuantizeMatMul"), std::string::npos);
  EXPECT_NE(made.find("LayerNormalization"), std::string::npos);
  EXPECT_EQ(made.find("MatMulInteger"), std::string::npos);
  EXPECT_EQ(mode_of(derived_), 0700u);
  EXPECT_EQ(mode_of(copy()), 0600u);
  EXPECT_EQ(mode_of(record()), 0600u);
  EXPECT_EQ(read_file(record()), *optimised_copy_source(model()));
  EXPECT_EQ(files_kept(), 2u);  // the copy and its record, no part file

  for (int round = 0; round < 2; ++round)
    EXPECT_TRUE(load_expecting(expected, /*from_copy=*/true).empty()) << round;  // nothing made again
}

TEST_F(OptimisedCopyTest, ACopyIsMadeAgainWhenWhatItWasMadeFromChanges) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the model replaced by a newer one",
       [&] {
         const fs::path newer = models_ / "newer.onnx";
         ASSERT_TRUE(testing::write_stand_in_text_model(newer, 768, 1200, /*layered=*/true));
         fs::rename(newer, model());
       }},
      {"the model's time changed",
       [&] { fs::last_write_time(model(), fs::last_write_time(model()) - std::chrono::hours(24)); }},
      // Same size, same ends and the old modification time: only the file's
      // identity or its change time tells these from the model copied.
      {"the model's middle rewritten in place, its time carried over (cp -p)",
       [&] {
         const auto time = fs::last_write_time(model());
         const std::string changed = with_middle_changed(read_file(model()));
         std::ofstream(model(), std::ios::binary | std::ios::trunc) << changed;
         fs::last_write_time(model(), time);
       }},
      {"the model replaced by one with its middle changed and the old time (rsync -a)",
       [&] {
         const fs::path incoming = models_ / "incoming.part";
         std::ofstream(incoming, std::ios::binary) << with_middle_changed(read_file(model()));
         fs::last_write_time(incoming, fs::last_write_time(model()));
         fs::rename(incoming, model());
       }},
      {"another runtime",
       [&] {
         std::string text = read_file(record());
         text.replace(text.find("runtime "), std::string::npos, "runtime 0.0.1\n");
         std::ofstream(record(), std::ios::trunc) << text;
       }},
      {"no record", [&] { fs::remove(record()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_the_copy();
    const auto before = reference();
    c.change();
    const auto expected = reference();
    // The old copy is not used, and a new one is made in its place.
    EXPECT_TRUE(logged(load_expecting(expected, /*from_copy=*/false), LogLevel::Info, "optimised copy of a model made"));
    EXPECT_EQ(read_file(record()), *optimised_copy_source(model()));
    EXPECT_EQ(files_kept(), 2u);
    EXPECT_TRUE(load_expecting(expected, /*from_copy=*/true).empty());
    if (std::string_view(c.name).find("middle") != std::string_view::npos) EXPECT_NE(expected, before);
  }
}

// Two agents sharing the folder, each with its own model of the same file
// name: each keeps and maps a copy of its own, never the other's.
TEST_F(OptimisedCopyTest, ModelsOfOneNameInTwoFoldersKeepCopiesOfTheirOwn) {
  const fs::path other = dir_.path() / "other-models";
  fs::create_directories(other);
  ASSERT_TRUE(testing::write_stand_in_text_model(model(other), 768, 1200, /*layered=*/true));
  sample_tokenizer::write_sample(other / std::string(kTokenizerFile));
  const auto ours = reference();
  const auto theirs = reference(other);
  ASSERT_NE(ours, theirs);

  make_the_copy();
  EXPECT_TRUE(logged(load_expecting(theirs, /*from_copy=*/false, other), LogLevel::Info,
                     "optimised copy of a model made"));
  EXPECT_NE(copy(), copy(other));
  EXPECT_EQ(files_kept(), 4u);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(load_expecting(ours, /*from_copy=*/true).empty()) << round;
    EXPECT_TRUE(load_expecting(theirs, /*from_copy=*/true, other).empty()) << round;
  }
}

TEST_F(OptimisedCopyTest, ACopyThatWillNotLoadIsDeletedAndTheModelServes) {
  const auto expected = reference();
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"cut short", [&] { fs::resize_file(copy(), fs::file_size(copy()) / 2); }},
      {"empty", [&] { fs::resize_file(copy(), 0); }},
      {"not a model", [&] { std::ofstream(copy(), std::ios::trunc) << std::string(4096, 'x'); }},
      {"a model of the other format", [&] { fs::copy_file(model(), copy(), fs::copy_options::overwrite_existing); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_the_copy();
    c.spoil();
    const auto lines = load_expecting(expected, /*from_copy=*/false);
    EXPECT_TRUE(logged(lines, LogLevel::Warn, "the optimised copy of a model would not load, making it again"));
    EXPECT_TRUE(logged(lines, LogLevel::Info, "optimised copy of a model made"));
    EXPECT_FALSE(logged(lines, LogLevel::Error, "the text tower would not load"));
    EXPECT_TRUE(load_expecting(expected, /*from_copy=*/true).empty());
  }
}

// The copy never stands in for a model that will not load, and its error is
// the model's own.
TEST_F(OptimisedCopyTest, AModelThatWillNotLoadIsNotServedByItsOldCopy) {
  make_the_copy();
  std::ofstream(model(), std::ios::trunc) << "not a model";
  LogRecorder log;
  EXPECT_FALSE(load_text_tower(models_, derived_));
  wait_for_optimised_copy();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "the text tower would not load");
  EXPECT_NE(lines[0].fields.find("loading model " + model().string() + ": "), std::string::npos) << lines[0].fields;
  EXPECT_FALSE(mapped(copy()));
}

// A copy that cannot be kept costs nothing but the warning, once a process:
// where the copies' folder would be there is a file, or a folder another
// account owns (root's cache may hold one), which keeps its mode and all it
// holds.
TEST_F(OptimisedCopyTest, ACopyThatCannotBeKeptIsGivenUpOnce) {
  const auto expected = reference();
  const std::vector<std::pair<std::string, std::function<bool()>>> rows = {
      {"a file where the folder would be",
       [&] {
         std::ofstream(derived_) << "a file where the folder would be";
         return true;
       }},
      {"another account's folder",
       [&] {
         fs::create_directory(derived_);
         fs::permissions(derived_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
         std::ofstream(record()) << "theirs";
         return platform::testing::give_to_another_account(record()) &&
                platform::testing::give_to_another_account(derived_);
       }},
  };
  for (const auto& [name, plant] : rows) {
    SCOPED_TRACE(name);
    // A cache of its own: a copy given up on is not tried again in its place.
    const fs::path cache = dir_.path() / name;
    derived_ = cache / std::string(kDerivedModelsFolder);
    fs::create_directories(cache);
    if (!plant()) continue;
    const std::vector<std::string> before = morvel::testing::tree_listing(cache);
    for (int round = 0; round < 2; ++round) {
      const auto lines = load_expecting(expected, /*from_copy=*/false);
      EXPECT_EQ(logged(lines, LogLevel::Warn, "the optimised copy of a model could not be kept"), round == 0) << round;
      EXPECT_EQ(lines.size(), round == 0 ? 1u : 0u) << round;
    }
    EXPECT_EQ(morvel::testing::tree_listing(cache), before);
  }
}

}  // namespace
}  // namespace morvel::search
