/*
 * Pins the usage text's layout and the exact results of parse_options and choose_mode: error
 * texts, last-wins values, help handling, log level mapping and mode precedence. with() builds on
 * a minimal valid serving list, so each case changes one thing.
 */
#include "agent/startup/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvel::agent {
namespace {

using Args = std::vector<std::string>;
// The smallest argument list that parses: the three required options and nothing else.
const Args kServe = {"--index", "i.db", "--cache", "c", "--models", "m"};

Args with(Args extra) {
  Args a = kServe;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Usage, IsThirtyLinesWithoutFinalLineEndAndOptionColumnTwenty) {
  std::string u(usage_text());
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 29);
  EXPECT_FALSE(u.ends_with('\n'));
  EXPECT_TRUE(u.starts_with("morvel-agent --index <file> --cache <dir> --models <dir>\n"
                            "morvel-agent --forget-key --index <file>\n"
                            "morvel-agent --read-logs <dir> [--index <file>]\n\n"
                            "  --index          the SQLite index. Created if it is not there.\n"));
  EXPECT_NE(u.find("\n                   been connected for ten seconds, or on `quit`. Exits at\n"), std::string::npos);
  EXPECT_NE(u.find("\n                   local data (PV-7).\n  --read-logs      print"), std::string::npos);
  EXPECT_NE(u.find("Nothing is sent anywhere.\n\nSpeaks one JSON"), std::string::npos);
  EXPECT_TRUE(u.ends_with("MORVEL_SEAL_LOGS=1 to seal the log file (ignored by a dev-build agent)."));
  // Every option line puts its description at column 20.
  size_t pos = 0;
  // Each match is the line end before an option line. Continuation lines start with 19 spaces, so
  // they never match "\n  --".
  while ((pos = u.find("\n  --", pos)) != std::string::npos) {
    // pos + 3 starts past the line end and the two leading spaces, so this finds the space after
    // the option name, then the first character of the description.
    size_t desc = u.find_first_not_of(' ', u.find(' ', pos + 3));
    // desc minus the line start is the zero-based offset. For example, "  --index" is 9
    // characters, plus 10 spaces, gives 19, which is the twentieth column.
    EXPECT_EQ(desc - (pos + 1), 19u) << u.substr(pos + 1, 30);
    ++pos;
  }
}

struct ErrorCase {
  Args args;
  std::string text;
};

// The cases show which errors carry the usage text: unknown and missing arguments do, while a flag
// without its value and bad UTF-8 do not.
TEST(ParseOptions, ErrorTexts) {
  const std::string usage(usage_text());
  const ErrorCase cases[] = {
      {{}, "missing arguments\n\n" + usage},
      {{"--index", "i", "--cache", "c"}, "missing arguments\n\n" + usage},
      {with({"--log-level"}), "--log-level needs a path"},
      {with({"--window-arg"}), "--window-arg needs a path"},
      {{"--index"}, "--index needs a path"},
      {with({"--socket"}), "--socket needs a path"},
      {with({"extra"}), "unknown argument extra\n\n" + usage},
      {with({"--index=x"}), "unknown argument --index=x\n\n" + usage},
      {with({"-x"}), "unknown argument -x\n\n" + usage},
      {{"--bogus", "-h"}, "unknown argument --bogus\n\n" + usage},
      // "--cache --models" takes "--models" as the cache; "m" is then unknown.
      {{"--index", "i", "--cache", "--models", "m"}, "unknown argument m\n\n" + usage},
      {{"--index", "i\xff", "--cache", "c", "--models", "m"}, "an argument is not valid UTF-8 text"},
  };
  // Each case must fail, and its text must match exactly, usage included.
  for (const auto& c : cases) {
    auto r = parse_options(c.args);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(forget_key_needs_index().text(), "--forget-key needs --index\n\n" + usage);
  EXPECT_EQ(read_logs_needs_folder().text(), "--read-logs needs the logs folder\n\n" + usage);
}

TEST(ParseOptions, ValuesDefaultsAndRepeats) {
  auto r = parse_options({"--index", "a", "--window-arg", "x", "--cache", "c", "--window-arg", "y",
                          "--window", "w", "--models", "m", "--index", "d", "--places", "p", "--logs",
                          "l", "--socket", "s"});
  ASSERT_TRUE(r);
  const AgentOptions& o = r->options;
  EXPECT_FALSE(r->help);
  // --index was given twice, and the later "d" replaced "a".
  EXPECT_EQ(o.index, "d");
  EXPECT_EQ(o.cache, "c");
  EXPECT_EQ(o.models, "m");
  // Window arguments keep their order even when other options come between them.
  EXPECT_EQ(o.window_args, (Args{"x", "y"}));
  EXPECT_EQ(o.window, "w");
  EXPECT_EQ(o.places, "p");
  EXPECT_EQ(o.logs, "l");
  EXPECT_EQ(o.socket, "s");
  EXPECT_EQ(o.log_filter, kFilterAll);

  // Without the optional flags, logs and socket stay empty and the filter is kFilterAll.
  auto bare = parse_options(kServe);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->options.logs);
  EXPECT_FALSE(bare->options.socket);
  EXPECT_EQ(bare->options.log_filter, kFilterAll);
}

TEST(ParseOptions, HelpStopsTheParse) {
  // Help wins whether it comes alone, after valid pairs, or before an unknown argument.
  for (const Args& a : {Args{"-h"}, Args{"--index", "i", "--help"}, Args{"--help", "--bogus"}}) {
    auto r = parse_options(a);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->help);
  }
}

TEST(ParseOptions, LogLevels) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"WARNINGS", kFilterWarn}, {" Warning\t", kFilterWarn}, {"warn", kFilterWarn},
      {"error", kFilterError},   {"Errors", kFilterError},    {"off", kFilterOff},
      {"none", kFilterOff},      {"SILENT", kFilterOff},      {"all", kFilterAll},
      {"verbose", kFilterAll},   {"", kFilterAll},            {"debug", kFilterAll},
      {"\u3000none\u00a0", kFilterOff},
  };
  for (const auto& [value, filter] : cases) {
    auto r = parse_options(with({"--log-level", value}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->options.log_filter, filter) << value;
  }
  auto later = parse_options(with({"--log-level", "none", "--log-level", "error"}));
  EXPECT_EQ(later->options.log_filter, kFilterError);
}

TEST(ChooseMode, FirstRuleThatApplies) {
  EXPECT_EQ(choose_mode({"--read-logs", "x", "--forget-key"}), AgentMode::ForgetKey);
  EXPECT_EQ(choose_mode({"--read-logs", "x", "--index", "i"}), AgentMode::ReadLogs);
  // The trailing byte keeps the argument from matching "--read-logs", and no --index is present,
  // so the result is a hand-off.
  EXPECT_EQ(choose_mode({"--read-logs\xff"}), AgentMode::WindowHandoff);
  EXPECT_EQ(choose_mode({}), AgentMode::WindowHandoff);
  EXPECT_EQ(choose_mode({"--index=i"}), AgentMode::WindowHandoff);
  // "--index" counts as present even when it is the value of --cache, since choose_mode looks only
  // for the bare argument.
  EXPECT_EQ(choose_mode({"--cache", "--index"}), AgentMode::Serve);
}

}  // namespace
}  // namespace morvel::agent
