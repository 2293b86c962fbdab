/*
 * Turns the agent's argument list into a mode and, for serving, into AgentOptions. choose_mode
 * only looks for marker arguments. parse_options walks the list in flag-value pairs, rejects
 * anything that is not a known value-taking flag, and requires index, cache and models once the
 * list ends. Errors meant to teach the command line carry the full usage text after a blank line
 * through with_usage, and the one-shot modes reuse two of them.
 */
#include "agent/startup/options.h"

#include <algorithm>

#include "core/utf8.h"

namespace morvel::agent {
namespace {

// Printed for help and added to usage errors. The tests hold it to 30 lines, no final line end,
// and option descriptions starting at column 20, so any edit must keep that layout.
constexpr std::string_view kUsage =
    "morvel-agent --index <file> --cache <dir> --models <dir>\n"
    "morvel-agent --forget-key --index <file>\n"
    "morvel-agent --read-logs <dir> [--index <file>]\n"
    "\n"
    "  --index          the SQLite index. Created if it is not there.\n"
    "  --cache          where thumbnails are written.\n"
    "  --models         where ONNX models and runtime/ live.\n"
    "  --places         where places.tsv and its BUILD are (SR-7). Without it,\n"
    "                   photos are not named by place.\n"
    "  --logs           where agent.log is written. Without it, stderr only.\n"
    "  --log-level      what to log: all, warn, error or none. Default all.\n"
    "  --window         how to start the window, when something needs showing and\n"
    "                   none is running. --window-arg, repeated, its arguments.\n"
    "  --socket         serve on this unix socket, to any number of clients,\n"
    "                   rather than on stdin and stdout. Stops when no client has\n"
    "                   been connected for ten seconds, or on `quit`. Exits at\n"
    "                   once if another agent already serves this library.\n"
    "  --forget-key     remove the library key, the cloud's secrets (the\n"
    "                   sign-in session and this device's key) and the log key\n"
    "                   from the keyring and from the files beside the index, then\n"
    "                   exit. Only once nothing has the index open: deleting all\n"
    "                   local data (PV-7).\n"
    "  --read-logs      print agent.log, window.log and their .1 files from this\n"
    "                   folder, sealed lines opened with the log key, then exit.\n"
    "                   The key is read from beside --index, or else from the\n"
    "                   folder above the logs folder. Nothing is sent anywhere.\n"
    "\n"
    "Speaks one JSON request per line on stdin and one message per line on stdout.\n"
    "Logs go to stderr. Set MORVEL_LOG to change what is logged, and\n"
    "MORVEL_SEAL_LOGS=1 to seal the log file (ignored by a dev-build agent).";

Error with_usage(std::string head) { return Error(head + "\n\n" + std::string(kUsage)); }

// Compares exact bytes, so "--index=i" or a flag with extra bytes does not count.
bool any_is(const std::vector<std::string>& args, std::string_view what) {
  return std::ranges::any_of(args, [&](const std::string& a) { return a == what; });
}

}  // namespace

std::string_view usage_text() { return kUsage; }

Error forget_key_needs_index() { return with_usage("--forget-key needs --index"); }
Error read_logs_needs_folder() { return with_usage("--read-logs needs the logs folder"); }

// Order matters: --forget-key wins over --read-logs, which wins over serving, whatever their
// positions, so {"--read-logs", "x", "--forget-key"} forgets keys.
AgentMode choose_mode(const std::vector<std::string>& args) {
  if (any_is(args, "--forget-key")) return AgentMode::ForgetKey;
  if (any_is(args, "--read-logs")) return AgentMode::ReadLogs;
  bool has_index = std::ranges::any_of(
      args, [](const std::string& a) { return a == "--index" && is_valid_utf8(a); });
  return has_index ? AgentMode::Serve : AgentMode::WindowHandoff;
}

std::string log_filter_for_level(std::string_view value) {
  std::string v(trim_unicode_space(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "off" || v == "none" || v == "silent") return std::string(kFilterOff);
  if (v == "warn" || v == "warning" || v == "warnings") return std::string(kFilterWarn);
  if (v == "error" || v == "errors") return std::string(kFilterError);
  // Any value not matched above, including an empty value or "debug", falls back to logging
  // everything.
  return std::string(kFilterAll);
}

Result<ParsedOptions> parse_options(const std::vector<std::string>& args) {
  ParsedOptions out;
  AgentOptions& o = out.options;
  bool have_index = false, have_cache = false, have_models = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The design has no message for this; the agent must not start with it.
    if (!is_valid_utf8(a)) return fail("an argument is not valid UTF-8 text");
    // Help ends the parse at once, so later arguments are never checked. An earlier bad argument
    // has already failed by then.
    if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    }
    const bool takes_value = a == "--index" || a == "--cache" || a == "--models" ||
                             a == "--places" || a == "--logs" || a == "--socket" ||
                             a == "--window" || a == "--log-level" || a == "--window-arg";
    if (!takes_value) return fail(with_usage("unknown argument " + a));
    // The message says "path" even for --log-level or --window-arg, and it carries no usage text.
    if (i + 1 == args.size()) return fail(a + " needs a path");
    // The value is taken whatever it looks like, so "--cache --models" makes "--models" the cache
    // path.
    const std::string& v = args[++i];
    if (!is_valid_utf8(v)) return fail("an argument is not valid UTF-8 text");
    // A repeated flag overwrites its earlier value; only --window-arg accumulates.
    if (a == "--index") o.index = v, have_index = true;
    else if (a == "--cache") o.cache = v, have_cache = true;
    else if (a == "--models") o.models = v, have_models = true;
    else if (a == "--places") o.places = v;
    else if (a == "--logs") o.logs = v;
    else if (a == "--socket") o.socket = v;
    else if (a == "--window") o.window = v;
    else if (a == "--log-level") o.log_filter = log_filter_for_level(v);
    else o.window_args.push_back(v);
  }
  // Required options are checked only after the whole list is read, so they may come in any order.
  if (!have_index || !have_cache || !have_models) return fail(with_usage("missing arguments"));
  return out;
}

}  // namespace morvel::agent
