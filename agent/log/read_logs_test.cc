#include "agent/log/read_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent/log/log_file.h"
#include "agent/testing/fake_secret_store.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecretStore;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Printed {
  Result<void> result;
  std::string out, err;
};

Printed run(const fs::path& logs, vault::SecretStore& store, const fs::path& scratch) {
  int out = ::open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((scratch / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Printed p{read_logs(logs.string(), store, out, err), {}, {}};
  ::close(out);
  ::close(err);
  p.out = slurp(scratch / "out");
  p.err = slurp(scratch / "err");
  return p;
}

// A sealed "agent.log" of two sections written by two starts, each with lines.
void write_sealed_log(const fs::path& logs, FakeSecretStore& store) {
  for (const char* line : {"first start\n", "second start\r\n"}) {
    auto file = open_log_file(logs, true, &store);
    ASSERT_TRUE(file) << file.error().text();
    LogFileSink sink(std::move(*file));
    ASSERT_TRUE(sink.write_log_line(line));
  }
}

TEST(ReadLogs, OpensSealedSectionsAndShowsDamagedLinesAsTheyAre) {
  morvel::testing::TempDir dir;
  fs::path logs = dir.path() / "logs";
  FakeSecretStore store;
  write_sealed_log(logs, store);
  // Damage the first sealed line, then add a plain line as a later unsealed run would.
  std::string text = slurp(logs / "agent.log");
  size_t first = text.find('\n') + 1;
  std::string damaged = text.substr(first, text.find('\n', first) - first);
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  text.replace(first, damaged.size(), damaged);
  text += "plain after\n";
  std::ofstream(logs / "agent.log", std::ios::binary | std::ios::trunc) << text;
  std::ofstream(logs / "window.log") << "window line\nlast without end";
  std::ofstream(logs / "agent.log.1") << "old plain\n";

  Printed p = run(logs, store, dir.path());
  ASSERT_TRUE(p.result) << p.result.error().text();
  EXPECT_EQ(p.out, "==> agent.log.1 <==\nold plain\n"
                   "==> agent.log <==\n" + damaged + "\nsecond start\nplain after\n"
                   "==> window.log <==\nwindow line\nlast without end\n");
  EXPECT_EQ(p.err, "");
}

TEST(ReadLogs, WithoutTheKeyLinesAreShownRawWithTheNotice) {
  morvel::testing::TempDir dir;
  fs::path logs = dir.path() / "logs";
  FakeSecretStore writer;
  write_sealed_log(logs, writer);
  FakeSecretStore empty;
  Printed p = run(logs, empty, dir.path());
  ASSERT_TRUE(p.result);
  std::string raw = slurp(logs / "agent.log");
  std::string expected = "==> agent.log <==\n";
  std::istringstream lines(raw);
  for (std::string l; std::getline(lines, l);)
    if (!l.starts_with("MRL1 ")) expected += l + "\n";
  EXPECT_EQ(p.out, expected);
  EXPECT_EQ(p.err, "There is no log key here, so sealed lines are shown as they are\n");

  // A key of the wrong length is no key either.
  empty.secrets["log-key"] = vault::Bytes(16, 1);
  EXPECT_EQ(run(logs, empty, dir.path()).err, "There is no log key here, so sealed lines are shown as they are\n");
}

TEST(ReadLogs, SectionKeysDoNotCarryOverAndBadHeadersStopOpening) {
  morvel::testing::TempDir dir;
  fs::path logs = dir.path() / "logs";
  FakeSecretStore store;
  write_sealed_log(logs, store);
  std::string text = slurp(logs / "agent.log");
  // The rotated file holds only the sealed lines: no header of its own.
  std::string body = text.substr(text.find('\n') + 1);
  std::ofstream(logs / "agent.log.1", std::ios::binary) << body;
  std::ofstream(logs / "agent.log", std::ios::binary | std::ios::trunc) << "MRL1 bm90MzJieXRlcw==\n" << body;
  Printed p = run(logs, store, dir.path());
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.out.find("first start"), std::string::npos);
  EXPECT_NE(p.out.find("second start"), std::string::npos);  // its own header is in the body
}

TEST(ReadLogs, EmptyFolderAndStoreErrors) {
  morvel::testing::TempDir dir;
  FakeSecretStore store;
  Printed p = run(dir.path(), store, dir.path() / "..");
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().text(), "no logs in " + dir.path().string());
  store.fail_reads = true;
  EXPECT_EQ(read_logs(dir.path().string(), store).error().text(), "the keychain could not be read");
}

}  // namespace
}  // namespace morvel::agent
