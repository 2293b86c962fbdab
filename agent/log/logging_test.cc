/*
 * Tests the filter's directive rules and notices, the line format, what each sink receives with
 * and without sealing, and the panic report's two forms. StderrCapture points descriptor 2 at a
 * file, so output from write_stderr_scrubbed can be compared byte for byte. Each case uses its own
 * temporary folder.
 */
#include "agent/log/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/log/log_file.h"
#include "core/testing/temp_dir.h"
#include "core/thread_name.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

// Sends standard error to a file for the life of the object.
class StderrCapture {
 public:
  // Flushes stdio first, so text buffered earlier does not land in the capture file. The original
  // descriptor is kept in saved_ for restoring.
  explicit StderrCapture(const fs::path& path) : path_(path) {
    fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores first, so everything written so far is in the file before it is read, and later
  // output goes to the real standard error.
  std::string text() {
    restore();
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    // Setting saved_ to -1 makes the second restore, from the destructor after text(), do nothing.
    if (saved_ >= 0) ::dup2(saved_, 2), ::close(saved_), saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

// Each row parses the filter anew and checks one level and target. It covers the longest-prefix
// rule in both orders, case-insensitive level names, and that no match means off.
TEST(LogFilter, Directives) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool enabled;
  };
  const Case cases[] = {
      {"info,onnxruntime=warn", Level::Info, "morvel_agent", true},
      {"info,onnxruntime=warn", Level::Debug, "morvel_agent", false},
      {"info,onnxruntime=warn", Level::Info, "onnxruntime", false},
      {"info,onnxruntime=warn", Level::Warn, "onnxruntime::session", true},
      {"warn,onnxruntime=off", Level::Error, "onnxruntime", false},
      {"warn,onnxruntime=off", Level::Warn, "morvel_agent::x", true},
      {"error,onnxruntime=off", Level::Warn, "morvel_agent", false},
      {"off", Level::Error, "morvel_agent", false},
      // The longest matching target decides, whatever the order.
      {"morvel_agent::index=trace,morvel_agent=error", Level::Trace, "morvel_agent::index::x", true},
      {"morvel_agent=error,morvel_agent::index=trace", Level::Warn, "morvel_agent::presence", false},
      {"debug", Level::Debug, "anything", true},
      {"DEBUG", Level::Trace, "anything", false},
      // No directive matches: nothing is kept.
      {"morvel_agent=info", Level::Error, "other", false},
      {"", Level::Error, "morvel_agent", false},
      // A bare target keeps everything under it.
      {"morvel_vault", Level::Trace, "morvel_vault", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LogFilter::parse(c.filter).enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
}

// Three notices: "x=loud" has an unknown level, "=debug" an empty target, "a[span]=trace" a span
// filter. The empty entry between two commas is skipped without one. The bare "info" still applies
// to target "x".
TEST(LogFilter, BadEntriesAreSkippedWithANotice) {
  std::vector<std::string> notices;
  LogFilter f = LogFilter::parse("info, x=loud ,=debug,,a[span]=trace", &notices);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], "ignoring the log directive \"x=loud\": unknown level");
  EXPECT_TRUE(f.enabled(Level::Info, "x"));
  EXPECT_FALSE(f.enabled(Level::Debug, "x"));
}

// An invalid UTF-8 environment value falls back to the option. Sealing accepts "1" only, rejecting
// near misses such as "1 " and "true".
TEST(LogFilter, EnvironmentWinsOverTheOption) {
  EXPECT_EQ(choose_filter_text("error,onnxruntime=off", "debug"), "debug");
  EXPECT_TRUE(LogFilter::parse(choose_filter_text("error,onnxruntime=off", "debug")).enabled(Level::Debug, "morvel_agent"));
  EXPECT_EQ(choose_filter_text("error,onnxruntime=off", nullptr), "error,onnxruntime=off");
  EXPECT_EQ(choose_filter_text("warn,onnxruntime=off", "bad\xff"), "warn,onnxruntime=off");
  EXPECT_TRUE(sealing_switch("1"));
  for (const char* v : {"true", "1 ", "", "0"}) EXPECT_FALSE(sealing_switch(v)) << v;
  EXPECT_FALSE(sealing_switch(nullptr));
}

// Checks the five-column level padding, microseconds to six digits, and the quoting and escaping
// of text fields. Error fields print their context before the cause, as "b: a".
TEST(LogLine, Format) {
  using namespace std::chrono;
  auto when = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{123456};
  EXPECT_EQ(format_log_line(when, Level::Info, "morvel_agent::logging", "logging to file",
                            {field_display("file", "/l/agent.log"), field("sealed", false), field("n", 42)}),
            "2026-01-02T03:04:05.123456Z  INFO morvel_agent::logging: logging to file file=/l/agent.log sealed=false n=42\n");
  EXPECT_EQ(format_log_line(sys_days{year{1970} / 1 / 1}, Level::Error, "t", "m", {field_text("q", "a \"b\"\n")}),
            "1970-01-01T00:00:00.000000Z ERROR t: m q=\"a \\\"b\\\"\\n\"\n");
  EXPECT_EQ(format_log_line(sys_days{year{2000} / 2 / 29}, Level::Warn, "t", "m", {field_error("error", Error("a").context("b"))}),
            "2000-02-29T00:00:00.000000Z  WARN t: m error=b: a\n");
  // DEBUG and TRACE are five letters long, so they get a single space before them.
  for (auto [level, padded] : {std::pair{Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}})
    EXPECT_NE(format_log_line(when, level, "t", "m", {}).find(std::string(" ") + padded + " t: m"), std::string::npos);
}

// The address in the message is replaced by "[email]" in both copies, and the Debug event is
// dropped by the "info" filter. The file's first line is the same text as stderr's, read without
// its newline.
TEST(Sinks, PlainLinesGoToStderrAndFileScrubbed) {
  morvel::testing::TempDir dir;
  auto file = open_log_file(dir.path() / "logs", false, nullptr);
  ASSERT_TRUE(file);
  Logger logger(LogFilter::parse("info"), false, std::make_unique<LogFileSink>(std::move(*file)));
  StderrCapture err(dir.path() / "err");
  logger.log(Level::Info, "t", "mail jane@example.com", {});
  logger.log(Level::Debug, "t", "dropped", {});
  std::string e = err.text();
  EXPECT_TRUE(e.ends_with("  INFO t: mail [email]\n")) << e;
  EXPECT_EQ(e.find("dropped"), std::string::npos);
  std::ifstream f(dir.path() / "logs" / "agent.log");
  std::string line;
  std::getline(f, line);
  EXPECT_TRUE(line.ends_with("  INFO t: mail [email]")) << line;
}

// With sealing and no file, the Info event leaves no trace. The Warn copy drops its field, and the
// Error copy scrubs the address to "[ip]".
TEST(Sinks, SealedWithoutFileCopiesOnlyWarningMessages) {
  morvel::testing::TempDir dir;
  Logger logger(LogFilter::parse("trace"), true, nullptr);
  StderrCapture err(dir.path() / "err");
  logger.log(Level::Info, "t", "quiet", {});
  logger.log(Level::Warn, "morvel_agent::presence", "the shell stopped, starting it again", {field("n", 1)});
  logger.log(Level::Error, "t", "at 10.0.0.1", {});
  EXPECT_EQ(err.text(), "WARN morvel_agent::presence: the shell stopped, starting it again\nERROR t: at [ip]\n");
}

// The report names the calling thread: a name set on that thread, "<unnamed>" for an unnamed one,
// and "main" on the test's own thread. Only the file and line of the location are compared.
TEST(Panic, ReportsNameTheThreadUnlessSealed) {
  auto where = std::source_location::current();
  std::string report;
  std::thread([&] {
    set_thread_name("indexing-inference");
    report = panic_report(false, "boom", where);
  }).join();
  EXPECT_TRUE(report.starts_with("thread 'indexing-inference' panicked at " + std::string(where.file_name()) + ":" +
                                 std::to_string(where.line()) + ":"))
      << report;
  EXPECT_TRUE(report.ends_with(":\nboom\n"));
  EXPECT_EQ(panic_report(true, "boom", where), "panicked: boom\n");
  EXPECT_EQ(panic_report(true, "", where), "panicked: a panic with no message\n");
  std::thread([&] { report = panic_report(false, "x", where); }).join();
  EXPECT_TRUE(report.starts_with("thread '<unnamed>'"));
  EXPECT_TRUE(panic_report(false, "x", where).starts_with("thread 'main'"));
}

// Even the sealed form is scrubbed before it reaches standard error.
TEST(Panic, ReportIsScrubbed) {
  morvel::testing::TempDir dir;
  StderrCapture err(dir.path() / "err");
  log_panic(true, "lost jane@example.com", std::source_location::current());
  EXPECT_EQ(err.text(), "panicked: lost [email]\n");
}

}  // namespace
}  // namespace morvel::agent
