/*
 * Tests the logging entry point. With no sink set, log_event writes each event to standard error
 * as one line: the level, then the target, the message and the name=value fields. With a sink set,
 * the sink's first function, given the level and target, decides what the sink keeps, and its
 * second function receives those events. A watcher set through watch_log receives every event,
 * kept or not. stderr_of captures standard error by pointing descriptor 2 at a temporary file, and
 * seen flattens an event into strings the expectations can compare.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"

namespace morvel {
namespace {

// What standard error receives while `body` runs.
template <typename F>
std::string stderr_of(F body) {
  testing::TempDir dir;
  const std::string path = dir.file("stderr");
  // Flushing first sends anything already buffered to the real standard error, so it does not land
  // in the captured file.
  std::fflush(stderr);
  // This copy of the original descriptor is what dup2 puts back once the body has run.
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  // Flushing before the restore makes the body's buffered output reach the file rather than the
  // restored stream.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Seen {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::string> fields;  // "name=value"
};

// Each field becomes "name=value"; field("n", 2), for example, gives "n=2".
Seen seen(LogLevel level, std::string_view target, std::string_view message, const std::vector<LogField>& fields) {
  Seen s{level, std::string(target), std::string(message), {}};
  for (const LogField& f : fields) s.fields.push_back(f.name + "=" + f.value);
  return s;
}

TEST(LogDoor, BeforeASinkEveryLevelGoesToStandardErrorAsOneLine) {
  std::string text = stderr_of([] {
    // A field_display value is written bare (path=/k), and a number is written without quotes
    // (n=2).
    log_event(LogLevel::Warn, "morvel_vault", "the keychain is locked", {field_display("path", "/k"), field("n", 2)});
    log_event(LogLevel::Debug, "morvel_db", "applying migration", {field("version", uint64_t{26})});
    log_event(LogLevel::Error, "t", "failed", {field("ok", false)});
  });
  // The level is padded to five characters before its space: "WARN" takes two spaces and "DEBUG"
  // one.
  EXPECT_EQ(text,
            "WARN  morvel_vault: the keychain is locked path=/k n=2\n"
            "DEBUG morvel_db: applying migration version=26\n"
            "ERROR t: failed ok=false\n");
}

TEST(LogDoor, TheSinkTakesWhatItKeepsTheWatcherSeesEverythingAndResetRestoresStandardError) {
  std::vector<Seen> written;
  // The filter keeps Info and anything it compares below, so the Debug event at 75 is dropped from
  // the sink.
  set_log_sink({[](LogLevel level, std::string_view) { return level <= LogLevel::Info; },
                [&](LogLevel level, std::string_view target, std::string_view message,
                    const std::vector<LogField>& fields) { written.push_back(seen(level, target, message, fields)); }});
  std::vector<Seen> watched;
  watch_log([&](LogLevel level, std::string_view target, std::string_view message,
                const std::vector<LogField>& fields) { watched.push_back(seen(level, target, message, fields)); });

  std::string text = stderr_of([] {
    log_event(LogLevel::Info, "a", "kept", {field("x", 1), field_text("q", "say \"hi\"")});
    log_event(LogLevel::Debug, "b", "dropped", {field("y", 2)});
  });
  // While a sink is set, nothing reaches standard error, not even the event the sink drops.
  EXPECT_EQ(text, "");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].target, "a");
  // field_text quotes its value and escapes the inner quotes: say "hi" becomes "say \"hi\"".
  EXPECT_EQ(written[0].fields, (std::vector<std::string>{"x=1", "q=\"say \\\"hi\\\"\""}));
  ASSERT_EQ(watched.size(), 2u);
  EXPECT_EQ(watched[1].level, LogLevel::Debug);
  EXPECT_EQ(watched[1].message, "dropped");
  EXPECT_EQ(watched[1].fields, (std::vector<std::string>{"y=2"}));

  // Clearing both the watcher and the sink brings back the standard error line format, as checked
  // at 89.
  watch_log(nullptr);
  set_log_sink({});
  text = stderr_of([] { log_event(LogLevel::Info, "c", "plain"); });
  EXPECT_EQ(text, "INFO  c: plain\n");
  // The unchanged counts show that neither cleared callback receives the plain event.
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(watched.size(), 2u);
}

}  // namespace
}  // namespace morvel
