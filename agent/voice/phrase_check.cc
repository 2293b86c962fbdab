/*
 * Decides whether a text can serve as a wake phrase by running the wake helper once with "--check"
 * and passing on the one JSON value it prints. The short overload takes the runtime folder scan
 * recorded and the default limits, then defers to the long one. That one refuses with "model" or
 * "helper" before anything starts if the model files, the helper or the unpacked model are
 * missing. It then spawns with stdin and stderr closed off, reads stdout under the time and size
 * limits, and needs valid UTF-8 holding one JSON line.
 */
#include "agent/voice/phrase_check.h"

#include <string>
#include <system_error>

#include "agent/log_targets.h"
#include "agent/voice/voice_helpers.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "platform/runtime_library.h"
#include "scan/kws.h"
#include "scan/models.h"
#include "scan/runtime.h"

namespace morvel::agent {

namespace fs = std::filesystem;
using proto::Json;

namespace {

// Every early return has this shape: ok false and one reason word, "model" or "helper".
Json refused(std::string_view reason) { return Json{{"ok", false}, {"reason", reason}}; }

// The error_code overload makes an unreadable or missing folder count as absent instead of
// throwing.
bool runtime_library_in(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / platform::kRuntimeLibraryName, ec);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Example: "  {} \n" has first 2 and last non-space 3, so length 2 gives "{}". All-space text
  // gives an empty view, which parsing then rejects.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Json check_wake_phrase(const fs::path& models, std::string_view phrase) {
  // runtime_folder may be null when no folder was recorded, and that becomes an empty optional.
  const fs::path* runtime = scan::runtime_folder();
  return check_wake_phrase(models, runtime ? std::optional(*runtime) : std::nullopt, phrase, PhraseCheckLimits{});
}

Json check_wake_phrase(const fs::path& models, const std::optional<fs::path>& runtime, std::string_view phrase,
                       PhraseCheckLimits limits) {
  // The order decides the reason: model files first, then the helper, then unpacking. Missing
  // model files report "model" even when the helper is also absent.
  if (!scan::group_files_present(scan::model_group("wake")->files, models)) return refused("model");
  const auto helper = wake_helper_path();
  if (!is_helper_file(helper)) return refused("helper");
  if (auto unpacked = scan::unpack_wake_model(models); !unpacked) {
    log_event(LogLevel::Warn, log_target::kAgent, "the wake model could not be unpacked",
              {field_error("error", unpacked.error())});
    return refused("model");
  }

  SpawnOptions command;
  // The phrase is one argv element; the tests see it arrive as a single argument "open sesame".
  command.argv = {helper->string(), "--models", models.string(), "--check", std::string(phrase)};
  // No sound-device variables: the check never opens the microphone.
  if (runtime && runtime_library_in(*runtime)) set_helper_library_path(command, *runtime);
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;  // not logged: it may repeat the phrase

  auto process = Process::spawn(command);
  if (!process) {
    log_event(LogLevel::Warn, log_target::kAgent, "the phrase check did not start",
              {field_error("error", process.error())});
    return refused("helper");
  }
  auto output = process->read_all(limits.time, limits.output);
  if (!output) {
    // read_all has killed and reaped the helper by now.
    log_event(LogLevel::Warn, log_target::kAgent,
              process->timed_out() ? "the phrase check did not answer in time" : "the phrase check wrote more than it may",
              {field_error("error", output.error())});
    return refused("helper");
  }
  // Output that is not UTF-8, such as a raw 0xFF byte, is refused before parsing.
  if (!is_valid_utf8(output->out)) return refused("helper");
  // Trimming accepts surrounding spaces and the trailing newline. Two printed lines keep a newline
  // inside and fail to parse as one line.
  auto value = proto::parse_json_line(trimmed(output->out));
  if (!value) return refused("helper");
  // A value that is not an object, such as 42, is returned unchanged; only objects have keys to
  // drop.
  if (value->is_object()) {
    value->erase("event");
    value->erase("pieces");
  }
  return std::move(*value);
}

}  // namespace morvel::agent
