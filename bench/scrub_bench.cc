// Lines per second through the log scrubber, for typical log lines: short
// ones, ones with paths and people's names, and a 10 KB one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/log/scrub.h"

using namespace morvel::agent;

// Times `rounds` scrubs of one line with a fixed home directory. sink adds each result's size, so
// every call's output is used and printed as a checksum.
static void run(const char* what, const std::string& line, const NamesMatcher* names, int rounds) {
  const std::optional<std::string> home = "/Users/me";
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += apply_scrub_patterns(line, home, names).size();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-28s %10.0f lines/s  (%zu bytes a line, checksum %zu)\n", what, rounds / secs, line.size(), sink);
}

int main() {
  std::vector<std::string> people;
  // 200 generated names plus "Ann Lee", the name the path and long lines contain, sorted before
  // the matcher is built.
  for (int i = 0; i < 200; ++i) people.push_back("Person Name" + std::to_string(i));
  people.push_back("Ann Lee");
  std::sort(people.begin(), people.end());
  auto names = build_names_matcher(people);

  const std::string short_line =
      "2026-01-02T03:04:05.123456Z  INFO morvel_agent::indexer: pass finished photos=120 ms=340\n";
  const std::string path_line =
      "2026-01-02T03:04:05.123456Z  WARN morvel_agent::scan: could not decode path=\"/Users/me/Pictures/Ann Lee "
      "2024/IMG_1234.HEIC\" error=unsupported with Ann Lee at 51.5074, -0.1278\n";
  std::string long_line = "2026-01-02T03:04:05.123456Z DEBUG morvel_agent::x: ";
  while (long_line.size() < 10 * 1024) long_line += "item /Users/me/a/b/photo.jpg at 10.0.0.1 seen by Ann Lee; ";
  long_line += "\n";

  run("short line", short_line, names.get(), 20000);
  run("line with a path and names", path_line, names.get(), 20000);
  // Fewer rounds, since each 10 KB line costs far more than a short one.
  run("10 KB line", long_line, names.get(), 300);
}
