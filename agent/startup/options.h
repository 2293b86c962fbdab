// The agent's command line: which mode the arguments ask for, and the options
// of the serving modes. Parsing runs before logging exists, so nothing here is
// logged; errors come back as values whose text the caller prints after
// "Error: ".
//
//   auto mode = choose_mode(args);
//   auto parsed = parse_options(args);
//   if (parsed && parsed->help) { print usage_text() + "\n" to stderr; exit 0; }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::agent {

// Target under which the inference runtime's own messages are logged.
inline constexpr std::string_view kRuntimeLogTarget = "onnxruntime";

// The four filters the agent produces from `--log-level`.
inline constexpr std::string_view kFilterAll = "info,onnxruntime=warn";
inline constexpr std::string_view kFilterWarn = "warn,onnxruntime=off";
inline constexpr std::string_view kFilterError = "error,onnxruntime=off";
inline constexpr std::string_view kFilterOff = "off";

struct AgentOptions {
  std::string index;                       // --index, required
  std::string cache;                       // --cache, required
  std::string models;                      // --models, required
  std::optional<std::string> places;       // --places
  std::optional<std::string> logs;         // --logs: without it, stderr only
  std::string log_filter{kFilterAll};      // --log-level, mapped to a filter text
  std::optional<std::string> window;       // --window
  std::vector<std::string> window_args;    // --window-arg, in the order given
  std::optional<std::string> socket;       // --socket: without it, stdio mode
};

// What `parse_options` found: help asked for, or the serving options.
struct ParsedOptions {
  bool help = false;
  AgentOptions options;  // meaningful only when help is false
};

enum class AgentMode { ForgetKey, ReadLogs, WindowHandoff, Serve };

// The fixed help text, 30 lines, without a final line end.
std::string_view usage_text();

// The mode the arguments ask for (arguments without the program's path).
// "--forget-key" and "--read-logs" are compared as raw bytes; the "--index"
// check only counts valid UTF-8 arguments. WindowHandoff means no "--index":
// the caller tries the hand-off and, when it does not apply, parses anyway.
AgentMode choose_mode(const std::vector<std::string>& args);

// Maps a `--log-level` value to a filter text; unknown values mean all.
std::string log_filter_for_level(std::string_view value);

// Parses the serving options. Help stops the parse and is reported as such;
// the caller prints the usage text and ends with status 0.
Result<ParsedOptions> parse_options(const std::vector<std::string>& args);

// The error texts shared with the one-shot modes.
Error forget_key_needs_index();
Error read_logs_needs_folder();

}  // namespace morvel::agent
