/*
 * Tests pin the built-in catalogue's shape, its group lookup, the presence rules and the digest
 * routine. The catalogue tests check that the six groups tile the sixteen entries in order, and
 * that known names and sizes sit at fixed positions. The presence tests write placeholder bytes
 * into a temporary models folder, then turn files into directories, links, FIFOs or files owned by
 * another account and expect each to be refused. The digest tests hash generated files around the
 * piece boundary, plus files taken from folders named by macros. Rows that need root are skipped
 * for other accounts.
 */
#include "scan/models.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

// Writes a placeholder file; its content does not matter, because presence never checks size or
// digest. The temporary stream closes at the end of the statement, so the bytes are on disk before
// the next line runs.
void put(const fs::path& models, std::string_view name, std::string_view bytes = "model") {
  std::ofstream(models / std::string(name)) << bytes;
}

// Writes every catalogue name. The shared voice-activity file is written twice, and the second
// write just overwrites the first.
void put_all(const fs::path& models) {
  for (const ModelFile& file : model_catalogue()) put(models, file.name);
}

// Accepts exactly 64 characters, each a digit or a to f. Uppercase letters fail.
bool lower_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(ModelCatalogue, EntriesAndGroupsHoldTogether) {
  ASSERT_EQ(model_catalogue().size(), 16u);
  std::vector<std::string_view> names;
  for (const ModelGroup& g : model_groups()) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"content", "text", "voice", "wake", "speech", "faces"}));

  // The groups cover the catalogue in order, each a non-empty run of it.
  size_t at = 0;
  for (const ModelGroup& g : model_groups()) {
    EXPECT_FALSE(g.files.empty()) << g.name;
    EXPECT_TRUE(g.needs_runtime) << g.name;
    // Pointer equality proves the group is a view into the catalogue array, not a copy. It also
    // proves the group starts right where the previous one ended.
    EXPECT_EQ(g.files.data(), model_catalogue().data() + at) << g.name;
    at += g.files.size();
    // Within a group no name repeats.
    std::set<std::string_view> in_group;
    for (const ModelFile& f : g.files) EXPECT_TRUE(in_group.insert(f.name).second) << f.name;
  }
  // The runs must add up to the whole catalogue, so no entry is left outside a group.
  EXPECT_EQ(at, model_catalogue().size());

  // Across the catalogue only the voice-activity model is listed twice, and
  // both of its entries agree.
  std::set<std::string_view> seen;
  for (const ModelFile& f : model_catalogue()) {
    // Any repeated name must be the voice-activity model. With 16 entries and 15 distinct names,
    // exactly one repeat remains.
    if (!seen.insert(f.name).second) {
      EXPECT_EQ(f.name, "silero-vad.onnx");
    }
    EXPECT_TRUE(lower_hex(f.sha256)) << f.name;
    EXPECT_GT(f.size, 0u) << f.name;
    EXPECT_TRUE(source_url(f).starts_with("https://")) << f.name;
    EXPECT_TRUE(f.path.starts_with("/")) << f.name;
  }
  EXPECT_EQ(seen.size(), 15u);
  // Index 1 of both voice and wake is the shared entry. Its address, digest and size must agree,
  // so either group fetches the same bytes.
  const ModelFile& vad_voice = model_group("voice")->files[1];
  const ModelFile& vad_wake = model_group("wake")->files[1];
  EXPECT_EQ(source_url(vad_voice), source_url(vad_wake));
  EXPECT_EQ(vad_voice.sha256, vad_wake.sha256);
  EXPECT_EQ(vad_voice.size, vad_wake.size);
}

TEST(ModelCatalogue, SizesAndNamesOfKnownEntries) {
  struct Row {
    std::string_view group;
    size_t index;
    std::string_view name;
    uint64_t size;
  };
  // Rows address entries by group and position, so a reorder inside a group fails here even when
  // names and sizes are unchanged.
  const Row rows[] = {
      {"content", 0, "siglip2-b32-256-vision-int8.onnx", 129'493'057},
      {"content", 1, "siglip2-b32-256-text-int8.onnx", 290'510'947},
      {"content", 2, "siglip2-tokenizer.json", 34'363'039},
      {"text", 0, "ppocr-v4-detect.onnx", 4'745'517},
      {"text", 1, "ppocr-v4-recognise.onnx", 10'857'958},
      {"text", 2, "ppocr-keys-v1.txt", 26'250},
      {"voice", 0, "whisper-base-en-q8.bin", 81'781'811},
      {"voice", 1, "silero-vad.onnx", 643'854},
      {"wake", 0, "sherpa-onnx-kws-zipformer-gigaspeech-3.3M-2024-01-01.tar.bz2", 17'626'723},
      {"speech", 1, "kokoro-voice-af-heart.bin", 522'240},
      {"speech", 2, "misaki-us-gold.json", 3'000'469},
      {"speech", 3, "misaki-us-silver.json", 3'099'517},
      {"faces", 0, "yunet-2023mar.onnx", 232'589},
      {"faces", 1, "facenet-vggface2.onnx", 93'959'206},
  };
  for (const Row& r : rows) {
    auto g = model_group(r.group);
    ASSERT_TRUE(g) << r.group;
    ASSERT_LT(r.index, g->files.size()) << r.name;
    EXPECT_EQ(g->files[r.index].name, r.name);
    EXPECT_EQ(g->files[r.index].size, r.size) << r.name;
  }
  // Checks that source_url joins host and path with nothing added between them.
  EXPECT_EQ(source_url(model_catalogue()[0]), std::string(kModelServer) + "/models/siglip2-b32-256-vision-int8.onnx");
  EXPECT_EQ(ACTIVE_FACE_MODEL, 1);
  EXPECT_EQ(RETIRED.back(), "clip-tokenizer.json");
}

TEST(ModelCatalogue, GroupsAreFoundByTheirExactName) {
  // A case change, a trailing space, a shorter prefix and the empty string all miss, because
  // lookup compares bytes exactly.
  for (std::string_view other : {"Faces", "face", "faces ", "", "FACES"}) EXPECT_FALSE(model_group(other)) << other;
  auto faces = model_group("faces");
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->files.size(), 2u);
  EXPECT_EQ(faces->files[0].name, "yunet-2023mar.onnx");
  EXPECT_EQ(faces->files[1].name, "facenet-vggface2.onnx");
}

TEST(ModelPresence, OnlyRegularFilesCount) {
  testing::TempDir dir;
  const fs::path models = dir.path();
  auto faces = model_group("faces")->files;
  EXPECT_FALSE(group_files_present(faces, models));
  // In an empty folder both faces files are absent, so the missing total is the sum of their two
  // catalogue sizes.
  EXPECT_EQ(group_bytes_missing(faces, models), 232'589u + 93'959'206u);
  EXPECT_TRUE(group_files_present({}, models));

  // A directory under a model's name is no model; a truncated file is one
  // (only installation checks size and digest).
  fs::create_directory(models / "yunet-2023mar.onnx");
  put(models, "facenet-vggface2.onnx", "short");
  EXPECT_FALSE(group_files_present(faces, models));
  // Only the directory's entry still counts as missing. The five-byte file counts as present,
  // though it is far shorter than its catalogue size.
  EXPECT_EQ(group_bytes_missing(faces, models), 232'589u);
  EXPECT_FALSE(existing_model_path(models, "yunet-2023mar.onnx"));
  EXPECT_EQ(existing_model_path(models, "facenet-vggface2.onnx"), models / "facenet-vggface2.onnx");

  // A link counts for nothing, dangling or not: only the file itself does.
  fs::remove(models / "yunet-2023mar.onnx");
  // A link to a target that does not exist is refused. So is the same link once the target exists,
  // because presence does not accept links below the folder.
  fs::create_symlink(models / "nowhere", models / "yunet-2023mar.onnx");
  EXPECT_FALSE(group_files_present(faces, models));
  put(models, "nowhere");
  EXPECT_FALSE(group_files_present(faces, models));
  fs::remove(models / "yunet-2023mar.onnx");
  put(models, "yunet-2023mar.onnx");
  EXPECT_TRUE(group_files_present(faces, models));
  EXPECT_EQ(group_bytes_missing(faces, models), 0u);

  // A models folder that does not exist holds nothing.
  EXPECT_FALSE(existing_model_path(models / "absent", "facenet-vggface2.onnx"));
}

// A model runs as this account: one that another account made or can
// change, or that a link leads to, is no model, and the log says why.
TEST(ModelPresence, OnlyTheAccountsOwnFilesCount) {
  // Each row plants one kind of refusal on an otherwise accepted model. It then names the path and
  // the reason the warning must carry.
  struct Row {
    const char* name;
    bool needs_root;
    std::function<fs::path(const fs::path& models)> plant;  // gives the path refused
    const char* why;
  };
  const std::string model = "yunet-2023mar.onnx";
  const Row rows[] = {
      {"a model another account made", true,
       [&](const fs::path& models) {
         platform::testing::give_to_another_account(models / model);
         return models / model;
       },
       "it belongs to another account (uid 65534)"},
      {"a models folder another account made", true,
       [&](const fs::path& models) {
         platform::testing::give_to_another_account(models);
         return models;
       },
       "it belongs to another account (uid 65534)"},
      {"a link to a model", false,
       [&](const fs::path& models) {
         fs::rename(models / model, models / "elsewhere.onnx");
         fs::create_symlink(models / "elsewhere.onnx", models / model);
         return models / model;
       },
       "it is a symbolic link"},
      {"a model others can write", false,
       [&](const fs::path& models) {
         // Sets mode 0602: only the owner can read, but other accounts can write.
         fs::permissions(models / model, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
         return models / model;
       },
       "other accounts can write to it"},
      {"a models folder a group of other accounts can write", true,
       [&](const fs::path& models) {
         // Group write on the folder, with a group that has other members, makes the folder unfit
         // even though the model file itself is fine.
         fs::permissions(models, fs::perms::owner_all | fs::perms::group_all);
         platform::testing::give_to_a_shared_group(models);
         return models;
       },
       "other accounts can write to it"},
      {"a FIFO another account made, never waited on", true,
       [&](const fs::path& models) {
         // The expected reason is the file type. Opening a FIFO for reading blocks until a writer
         // appears, so the check must decide without opening it.
         fs::remove(models / model);
         ::mkfifo((models / model).c_str(), 0600);
         platform::testing::give_to_another_account(models / model);
         return models / model;
       },
       "it is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    testing::TempDir dir;
    const fs::path models = dir.path() / "models";
    // With a second argument, create_directory copies the attributes of the temporary folder, so
    // the new folder takes this account's ownership and modes.
    fs::create_directory(models, dir.path());
    put(models, model);
    // Mode 0600 comes first, and the assertion below confirms the untouched file is accepted. Any
    // later refusal therefore comes from the row alone.
    fs::permissions(models / model, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(existing_model_path(models, model), models / model);
    const fs::path refused = row.plant(models);
    std::vector<std::string> warned;
    // The log is watched only after planting, so nothing from setup lands in warned. Each warning
    // is recorded as its message followed by the value of its first field.
    watch_log([&](LogLevel, std::string_view, std::string_view message, const std::vector<LogField>& fields) {
      warned.push_back(std::string(message) + " " + fields.at(0).value);
    });
    EXPECT_FALSE(existing_model_path(models, model));
    EXPECT_FALSE(existing_model_path(models, model));  // said once
    watch_log(nullptr);
    // Exactly one warning despite two calls. Each row uses a fresh temporary folder, so the path
    // in the text differs and an earlier row's warning cannot suppress this one.
    EXPECT_EQ(warned, std::vector<std::string>{"a model is not the account's own file, so it is not used " +
                                               refused.string() + ": " + row.why});
  }
}

TEST(ModelPresence, ASharedFileIsMissingOncePerEntry) {
  testing::TempDir dir;
  const fs::path models = dir.path();
  put_all(models);
  fs::remove(models / "silero-vad.onnx");
  // The shared file is missing from both voice and wake, and each counts its full catalogue size.
  // Speech does not list it, so speech stays complete.
  EXPECT_EQ(group_bytes_missing(model_group("voice")->files, models), 643'854u);
  EXPECT_EQ(group_bytes_missing(model_group("wake")->files, models), 643'854u);
  EXPECT_TRUE(group_files_present(model_group("speech")->files, models));

  std::vector<size_t> yielded;
  size_t next = 0;
  // A cursor walk over the whole catalogue yields the two shared entries, at positions 7 and 9,
  // and ends with next at 16.
  while (const ModelFile* f = next_missing_model_file(model_catalogue(), models, &next))
    yielded.push_back(static_cast<size_t>(f - model_catalogue().data()));
  EXPECT_EQ(yielded, (std::vector<size_t>{7, 9}));
  EXPECT_EQ(next, model_catalogue().size());
}

TEST(ModelPresence, IncompleteOnlyWithAnArchiveToExpand) {
  testing::TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directory(models);
  // The archive sits beside the folder. Only its existence as a regular file matters; its bytes
  // are a placeholder.
  const fs::path archive = dir.path() / "models.tar.zst";

  EXPECT_FALSE(models_incomplete(archive, models));  // no archive, empty folder
  fs::create_directory(archive);
  EXPECT_FALSE(models_incomplete(archive, models));  // a directory is no archive
  fs::remove(archive);
  put(dir.path(), "models.tar.zst");
  // An archive with an empty folder is incomplete. Filling in every entry clears that, and
  // removing any single file brings it back.
  EXPECT_TRUE(models_incomplete(archive, models));
  put_all(models);
  EXPECT_FALSE(models_incomplete(archive, models));
  fs::remove(models / "facenet-vggface2.onnx");
  EXPECT_TRUE(models_incomplete(archive, models));
}

TEST(ModelCatalogue, TheBuiltInRecordIsTheCatalogue) {
  const ModelCatalogue& c = builtin_catalogue();
  // The same data pointer shows that the record and the free functions view one array.
  EXPECT_EQ(c.files.data(), model_catalogue().data());
  EXPECT_EQ(c.groups.size(), 6u);
  EXPECT_EQ(c.group("wake"), model_group("wake"));
  EXPECT_FALSE(c.group("Wake"));
  ASSERT_TRUE(c.wake_archive);
  // wake_archive points at the first wake entry, the archive itself.
  EXPECT_EQ(c.wake_archive, &model_group("wake")->files[0]);
  std::vector<std::string_view> members;
  for (const WakeArchiveMember& m : c.wake_members) {
    members.push_back(m.name);
    // Only the digest's form is checked here, not its value.
    EXPECT_TRUE(lower_hex(m.sha256)) << m.name;
  }
  EXPECT_EQ(members, (std::vector<std::string_view>{"encoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx",
                                                    "decoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx",
                                                    "joiner-epoch-12-avg-2-chunk-16-left-64.int8.onnx",
                                                    "tokens.txt", "bpe.model"}));
}

TEST(ModelDigest, WholeFilesAcrossPieceBoundaries) {
  testing::TempDir dir;
  struct Case {
    size_t length;
    std::string_view sha256;
  };
  // Files of 0, 8191, 8192 and 8193 bytes of 'm' cover an empty file, a short single piece,
  // exactly one full piece, and one byte spilling into a second read.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {8191, "104c950b1e4fdd92c5fb01df18134b0944b4df10ef826886493202c6b49729db"},
      {8192, "dbaee3acb7eaf137548de787f699f10538ac4e7baa408e00c185423f522fc0b7"},
      {8193, "6d9ba6d5593c9cac4708fd9980e91effc1fec101fe023052ce4a964ee8cda6e8"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / std::to_string(c.length);
    // put takes a name relative to the folder, so only the path's file name is passed.
    put(dir.path(), file.filename().string(), std::string(c.length, 'm'));
    Result<std::string> digest = sha256_file(file);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, c.sha256) << c.length << " bytes";
  }
}

void expect_entry(const fs::path& file, const ModelFile& entry) {
  EXPECT_EQ(fs::file_size(file), entry.size) << file;
  // value_or turns a read failure into a string that no digest can equal, so the comparison fails
  // instead of the test aborting.
  EXPECT_EQ(sha256_file(file).value_or("unreadable"), entry.sha256) << file;
}

// The catalogue files that can be had here hash to their entries, so a
// fetch or the shipped archive would install them.
TEST(ModelDigest, TheFilesAtHandMatchTheirEntries) {
  // The voice file at the path given by the macro must match the second speech entry in both size
  // and digest.
  expect_entry(MORVEL_KOKORO_VOICE, model_group("speech")->files[1]);

  // The packaged key list is the published one without its final line feed.
  testing::TempDir dir;
  std::ifstream in(fs::path(MORVEL_OCR_MODELS_DIR) / "ppocr_keys_v1.txt", std::ios::binary);
  const std::string keys{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(keys.empty());
  ASSERT_NE(keys.back(), '\n');
  // Appending one line feed reproduces the published bytes, so size and digest must then match the
  // catalogue entry.
  put(dir.path(), "ppocr-keys-v1.txt", keys + "\n");
  expect_entry(dir.path() / "ppocr-keys-v1.txt", model_group("text")->files[2]);
}

TEST(ModelDigest, TheRealPronouncingDictionariesMatchTheirEntries) {
  const fs::path dictionaries = MORVEL_PRONOUNCING_DIR;
  // Skipped rather than failed when the dictionaries folder is absent.
  if (!fs::is_directory(dictionaries)) GTEST_SKIP() << "no pronouncing dictionaries at " << dictionaries;
  expect_entry(dictionaries / "misaki-us-gold.json", model_group("speech")->files[2]);
  expect_entry(dictionaries / "misaki-us-silver.json", model_group("speech")->files[3]);
}

TEST(ModelDigest, FilesThatCannotBeRead) {
  testing::TempDir dir;
  Result<std::string> missing = sha256_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  // An absent file fails at open, and the error gives the system's message after the path.
  EXPECT_EQ(missing.error().text(), "opening " + dir.file("absent") + ": No such file or directory");
  Result<std::string> folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  // A directory can be opened for reading, but the first read fails, so the error names reading
  // rather than opening.
  EXPECT_EQ(folder.error().text(), "reading " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace morvel::scan
