#include "agent/log/sealed_log.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent/log/log_file.h"
#include "agent/testing/fake_secret_store.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecretStore;

Key32 hex_key(std::string_view hex) {
  Key32 k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A line an earlier start of the agent wrote in a plain log.
const std::string kEarlierLine = "2025-06-01T08:00:00.000000Z  INFO morvel_agent: agent starting\n";

// A plain log of an earlier start, `bytes` long.
void earlier_log(const fs::path& log, uintmax_t bytes) {
  std::ofstream(log) << kEarlierLine;
  fs::resize_file(log, bytes);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SealedLog, Base64StrictStandardForm) {
  const std::string_view samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const std::string_view encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t i = 0; i < std::size(samples); ++i) {
    std::vector<uint8_t> raw(samples[i].begin(), samples[i].end());
    EXPECT_EQ(base64_encode(raw), encoded[i]);
    EXPECT_EQ(base64_decode(encoded[i]), raw);
  }
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9v\n", "Z===", "Zm-v", "=Zm9"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(SealedLog, X25519AndLineKeyFollowTheStandards) {
  // RFC 7748, section 6.1.
  Key32 alice = hex_key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob_pub = hex_key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(*x25519_public(alice), hex_key("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  Key32 shared = *x25519_shared(alice, bob_pub);
  EXPECT_EQ(shared, hex_key("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

  // The line key is plain HKDF-SHA256 with salt = section public || log public.
  Key32 section = *x25519_public(alice);
  Key32 line = derive_log_line_key(shared, section, bob_pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  uint8_t salt[64];
  std::copy(section.begin(), section.end(), salt);
  std::copy(bob_pub.begin(), bob_pub.end(), salt + 32);
  const std::string_view label = "morvel log line key1";
  Key32 expected{};
  size_t len = 32;
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, 64);
  EVP_PKEY_CTX_set1_hkdf_key(ctx, shared.data(), 32);
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(label.data()), static_cast<int>(label.size()));
  ASSERT_EQ(EVP_PKEY_derive(ctx, expected.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(line, expected);
}

TEST(SealedLog, SealAndOpenOneLine) {
  LineKey key(hex_key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  auto empty = key.seal("\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 41u);
  EXPECT_EQ(sealed_line_length(0), 41u);
  auto crlf = key.seal("hello\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->size(), sealed_line_length(5));
  EXPECT_EQ(key.open(std::string_view(*crlf).substr(0, crlf->size() - 1)), "hello");
  auto two = key.seal("a\n\n");
  EXPECT_EQ(key.open(std::string_view(*two).substr(0, two->size() - 1)), "a\n");
  // Each line has its own nonce.
  EXPECT_NE(*key.seal("hello"), *crlf);
  // A changed byte does not open.
  std::string damaged = crlf->substr(0, crlf->size() - 1);
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(key.open(damaged));
  EXPECT_FALSE(key.open("c2hvcnQ="));
  EXPECT_FALSE(LineKey().seal("x"));
}

TEST(PrepareLogKey, MakesOnceWritesPubAndNeverReplacesOnFailure) {
  morvel::testing::TempDir dir;
  fs::path logs = dir.path() / "logs" / "deep";
  FakeSecretStore store;
  auto pub = prepare_log_key(store, logs);
  ASSERT_TRUE(pub) << pub.error().text();
  ASSERT_EQ(store.secrets.at("log-key").size(), 32u);
  Key32 kept{};
  std::copy(store.secrets["log-key"].begin(), store.secrets["log-key"].end(), kept.begin());
  EXPECT_EQ(*pub, *x25519_public(kept));
  fs::path pub_file = logs / "log.pub";
  EXPECT_EQ(slurp(pub_file), base64_encode(*pub) + "\n");
  EXPECT_EQ(slurp(pub_file).size(), 45u);
  EXPECT_EQ(mode_of(pub_file), 0600u);

  // A second start keeps the key and restores the file's mode.
  ::chmod(pub_file.c_str(), 0644);
  EXPECT_EQ(*prepare_log_key(store, logs), *pub);
  EXPECT_EQ(mode_of(pub_file), 0600u);

  // A read that fails must not replace the key.
  store.fail_reads = true;
  auto failed = prepare_log_key(store, logs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the log key could not be made: the keychain could not be read");
  store.fail_reads = false;
  EXPECT_EQ(store.secrets["log-key"], vault::Bytes(kept.begin(), kept.end()));

  // A stored key of another length opens nothing: it is replaced, and
  // "log.pub" holds the new public key.
  store.secrets["log-key"] = vault::Bytes(16, 7);
  auto replaced = prepare_log_key(store, logs);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(store.secrets["log-key"].size(), 32u);
  EXPECT_NE(*replaced, *pub);
  EXPECT_EQ(slurp(pub_file), base64_encode(*replaced) + "\n");

  FakeSecretStore refusing;
  refusing.fail_keeps = true;
  EXPECT_EQ(prepare_log_key(refusing, logs).error().text(),
            "the log key could not be made: keeping the log key: the keychain refused");
}

TEST(LogFileTest, SealedOpeningStartsASectionAndRemovesPlainLogs) {
  morvel::testing::TempDir dir;
  fs::path logs = dir.path();
  std::ofstream(logs / "agent.log") << kEarlierLine;
  std::ofstream(logs / "agent.log.1") << "MRL1 sealed before\n";
  FakeSecretStore store;
  auto file = open_log_file(logs, true, &store);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ((*file)->mode, LogFileMode::Sealed);
  EXPECT_EQ((*file)->written, kSectionHeaderBytes);
  std::string text = slurp(logs / "agent.log");
  ASSERT_EQ(text.size(), kSectionHeaderBytes);
  EXPECT_TRUE(text.starts_with("MRL1 "));
  EXPECT_EQ(slurp(logs / "agent.log.1"), "MRL1 sealed before\n");
  EXPECT_EQ(mode_of(logs / "agent.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "agent.log.1"), 0600u);

  // The section opens with the log key from the store.
  Key32 log_key{};
  std::copy(store.secrets["log-key"].begin(), store.secrets["log-key"].end(), log_key.begin());
  auto section = section_key_from_header(std::string_view(text).substr(5, 44), log_key);
  ASSERT_TRUE(section);
  LogFileSink sink(std::move(*file));
  ASSERT_TRUE(sink.write_log_line("first line\n"));
  std::string all = slurp(logs / "agent.log");
  std::string sealed_line = all.substr(kSectionHeaderBytes, all.size() - kSectionHeaderBytes - 1);
  EXPECT_EQ(section->open(sealed_line), "first line");

  // A plain "agent.log.1" goes at the next sealed start; the sealed log stays.
  std::ofstream(logs / "agent.log.1") << "";
  auto again = open_log_file(logs, true, &store);
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(logs / "agent.log.1"));
  EXPECT_TRUE(slurp(logs / "agent.log").starts_with(all));
  EXPECT_EQ((*again)->written, all.size() + kSectionHeaderBytes);
}

TEST(LogFileTest, PlainRotationHappensExactlyPastTheThreshold) {
  morvel::testing::TempDir dir;
  fs::path log = dir.path() / "agent.log";
  earlier_log(log, kRotateBytes - 20);
  auto file = open_log_file(dir.path(), false, nullptr);
  ASSERT_TRUE(file);
  LogFileSink sink(std::move(*file));
  const std::string line = std::string(19, 'x') + "\n";  // 20 bytes
  ASSERT_TRUE(sink.write_log_line(line));  // lands exactly on the threshold
  EXPECT_EQ(fs::file_size(log), kRotateBytes);
  EXPECT_FALSE(fs::exists(dir.path() / "agent.log.1"));
  ASSERT_TRUE(sink.write_log_line("y\n"));  // one byte more would pass it
  EXPECT_EQ(fs::file_size(dir.path() / "agent.log.1"), kRotateBytes);
  EXPECT_EQ(slurp(log), "y\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(LogFileTest, PlainFileTenBytesShortRotatesBeforeATwentyByteLine) {
  morvel::testing::TempDir dir;
  fs::path log = dir.path() / "agent.log";
  earlier_log(log, kRotateBytes - 10);
  auto file = open_log_file(dir.path(), false, nullptr);
  ASSERT_TRUE(file);
  LogFileSink sink(std::move(*file));
  ASSERT_TRUE(sink.write_log_line(std::string(19, 'z') + "\n"));
  EXPECT_EQ(fs::file_size(dir.path() / "agent.log.1"), kRotateBytes - 10);
  EXPECT_EQ(slurp(log), std::string(19, 'z') + "\n");
}

TEST(LogFileTest, SealedRotationCountsSealedBytesAndStartsANewSection) {
  morvel::testing::TempDir dir;
  FakeSecretStore store;
  auto file = open_log_file(dir.path(), true, &store);
  ASSERT_TRUE(file);
  // Leave room for exactly one sealed 10-byte line.
  (*file)->written = kRotateBytes - sealed_line_length(10);
  LogFileSink sink(std::move(*file));
  ASSERT_TRUE(sink.write_log_line("0123456789\n"));
  EXPECT_FALSE(fs::exists(dir.path() / "agent.log.1"));
  ASSERT_TRUE(sink.write_log_line("next\n"));
  ASSERT_TRUE(fs::exists(dir.path() / "agent.log.1"));
  std::string fresh = slurp(dir.path() / "agent.log");
  EXPECT_TRUE(fresh.starts_with("MRL1 "));
  EXPECT_EQ(fresh.size(), kSectionHeaderBytes + sealed_line_length(4));
}

// Someone who could write in the logs folder plants links where the logs go:
// our lines and our mode never reach the files they point at.
// A FIFO where a log goes would hold the start until someone opened its
// other end. A sealed start removes one as it removes any log that is not
// sealed; a plain start refuses the log, saying why.
TEST(LogFileTest, APlantedFifoHoldsNoStart) {
  struct Case {
    const char* planted;
    bool sealed;
    const char* error;  // none: the log opens, with nothing at the FIFO's place but a log
  };
  const Case cases[] = {
      {"agent.log", false, ": it is not a regular file"},
      {"agent.log.1", false, nullptr},
      {"agent.log", true, nullptr},
      {"agent.log.1", true, nullptr},
  };
  for (const Case& c : cases) {
    const std::string which = std::string(c.planted) + (c.sealed ? " sealed" : " plain");
    morvel::testing::TempDir dir;
    const fs::path logs = dir.path() / "logs";
    fs::create_directory(logs);
    ASSERT_EQ(::mkfifo((logs / c.planted).c_str(), 0600), 0);
    FakeSecretStore store;
    auto file = open_log_file(logs, c.sealed, c.sealed ? &store : nullptr);
    if (c.error) {
      ASSERT_FALSE(file) << which;
      EXPECT_EQ(file.error().text(), "opening log file " + (logs / c.planted).string() + c.error) << which;
      continue;
    }
    ASSERT_TRUE(file) << which << ": " << file.error().text();
    EXPECT_TRUE(fs::is_regular_file(logs / "agent.log")) << which;
    if (c.sealed) {
      EXPECT_FALSE(fs::exists(logs / "agent.log.1")) << which;
    }
  }
}

// A folder of root's may hold another daemon's log under our names, the
// person's folder a log of another program's: a sealed start would remove
// it as a log not sealed, a plain one append to it and narrow it, a rotation
// replace it. The folder is refused, naming the file, which stays as it was.
TEST(LogFileTest, ALogUnderOurNamesThisAgentDidNotWriteIsLeftAsItWas) {
  const std::string uid = std::to_string(platform::testing::kAnotherAccount);
  struct Row {
    const char* whose;
    std::string text;
    bool another_account;
    std::string why;
  };
  const Row rows[] = {
      {"another daemon's, as root", "another daemon's line\n", true,
       "it belongs to another account (uid " + uid + ")"},
      {"another daemon's, in our format", kEarlierLine, true, "it belongs to another account (uid " + uid + ")"},
      {"another program's of the account", "[agent] started\n", false, "it holds what this agent did not write"},
  };
  for (const Row& row : rows) {
    for (const char* name : {"agent.log", "agent.log.1"}) {
      for (const bool sealed : {false, true}) {
        SCOPED_TRACE(std::string(row.whose) + " " + name + (sealed ? " sealed" : " plain"));
        morvel::testing::TempDir dir;
        const fs::path theirs = dir.path() / name;
        std::ofstream(theirs) << row.text;
        ::chmod(theirs.c_str(), 0644);
        if (row.another_account && !platform::testing::give_to_another_account(theirs)) continue;
        FakeSecretStore store;
        auto file = open_log_file(dir.path(), sealed, sealed ? &store : nullptr);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text(), "the logs folder cannot be used: " + theirs.string() + ": " + row.why);
        EXPECT_EQ(slurp(theirs), row.text);
        EXPECT_EQ(mode_of(theirs), 0644u);
      }
    }
  }
}

TEST(LogFileTest, PlantedLinksAreNotFollowedAndNewFoldersAreOwnerOnly) {
  struct Case {
    const char* planted;
    bool opens;
    bool hard = false;  // a hard link, else a symbolic one
  };
  for (const Case c : {Case{"agent.log", false}, Case{"agent.log.1", true}, Case{"agent.log", false, true}}) {
    morvel::testing::TempDir dir;
    const mode_t old_umask = ::umask(0);
    const fs::path logs = dir.path() / "logs";
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "someone else's file\n";
    ::chmod(victim.c_str(), 0644);
    fs::create_directory(logs);
    ::chmod(logs.c_str(), 0700);  // the links are what is planted here, not the folder's mode
    if (c.hard) fs::create_hard_link(victim, logs / c.planted);
    else fs::create_symlink(victim, logs / c.planted);

    auto file = open_log_file(logs, false, nullptr);
    if (file) {
      LogFileSink sink(std::move(*file));
      EXPECT_TRUE(sink.write_log_line("a line of ours\n"));
    }
    ::umask(old_umask);
    EXPECT_EQ(file.has_value(), c.opens) << c.planted;
    if (!file) {
      EXPECT_TRUE(file.error().text().starts_with("opening log file ")) << file.error().text();
    }
    EXPECT_EQ(slurp(victim), "someone else's file\n") << c.planted;
    EXPECT_EQ(mode_of(victim), 0644u) << c.planted;
  }

  // A logs folder made here is owner-only, with every parent made with it.
  morvel::testing::TempDir dir;
  const mode_t old_umask = ::umask(0);
  auto file = open_log_file(dir.path() / "state" / "logs", false, nullptr);
  ::umask(old_umask);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "state" / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "state" / "logs" / "agent.log"), 0600u);

  // One already there is the person's and keeps its mode: others may read
  // it (the logs in it are owner-only); one every account can write is
  // refused, named, and nothing is written there.
  const fs::path logs = dir.path() / "state" / "logs";
  ::chmod(logs.c_str(), 0755);
  ASSERT_TRUE(open_log_file(logs, false, nullptr));
  EXPECT_EQ(mode_of(logs), 0755u);
  EXPECT_EQ(mode_of(logs / "agent.log"), 0600u);
  ::chmod(logs.c_str(), 0777);
  fs::remove(logs / "agent.log");
  auto refused = open_log_file(logs, false, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the logs folder cannot be used: " + logs.string() + ": other accounts can write to it");
  EXPECT_EQ(mode_of(logs), 0777u);
  EXPECT_TRUE(fs::is_empty(logs));
}

}  // namespace
}  // namespace morvel::agent
