// morvel-wake: listens for the wake phrases and reports each one heard,
// answers whether a phrase can be used (--check), enrols a phrase of the
// user's own (--enrol), and replays recorded files to count false wakes
// (--wav). Command lines arrive on standard input, one JSON event a line
// leaves on standard output, and standard error carries notes for the
// agent's log.
#include <csignal>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/utf8.h"
#include "wake/bpe.h"
#include "wake/enrol.h"
#include "wake/enrolment_set.h"
#include "wake/events.h"
#include "wake/file_text.h"
#include "wake/listen.h"
#include "wake/options.h"
#include "wake/phrases.h"

namespace morvel::wake {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

EnrolmentSet enrolment_or_fail(const WakeOptions& options) {
  Result<EnrolmentSet> set = parse_enrolment(options.enrolment);
  if (!set) fail_with_reason("usage", "--enrolment: " + set.error().text());
  return std::move(*set);
}

[[noreturn]] void listen_to_keyword_file(const WakeOptions& options) {
  Result<std::string> text = read_file_bytes(*options.keywords);
  if (!text) fail_with_reason("usage", text.error().root());
  if (!is_valid_utf8(*text)) fail_with_reason("usage", "the keyword file is not UTF-8 text");
  std::vector<std::string> labels = keyword_file_labels(*text);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  listen_for_phrases(options, {.spotter_folder = options.spotter_folder(),
                               .keywords = std::move(*text),
                               .phrases = std::move(labels),
                               .enrolment = enrolment_or_fail(options)});
}

[[noreturn]] void wake_main(std::span<const std::string_view> args) {
  // Events to a reader that has gone are dropped, not fatal.
  std::signal(SIGPIPE, SIG_IGN);

  WakeOptions options;
  if (std::optional<UsageError> refused = parse_wake_options(args, options))
    fail_with_reason("usage", refused->detail);

  if (options.enrol) {
    auto checked = validate_phrase(*options.enrol);
    if (auto* problem = std::get_if<PhraseProblem>(&checked))
      fail_with_reason("usage", phrase_problem_text(*problem));
    enrol_phrase(options, options.spotter_folder(), std::get<std::string>(checked));
    exit_now(0);
  }
  if (options.keywords) listen_to_keyword_file(options);

  const std::filesystem::path spotter_folder = options.spotter_folder();
  Result<PieceModel> model = read_piece_model(spotter_folder / "bpe.model");
  if (!model) fail_with_reason("model", model.error().text());

  if (options.check) {
    auto checked = validate_phrase(*options.check);
    if (auto* problem = std::get_if<PhraseProblem>(&checked)) {
      print_wake_event({{"event", "checked"}, {"ok", false}, {"reason", phrase_problem_text(*problem)}});
    } else {
      const std::string& phrase = std::get<std::string>(checked);
      print_wake_event(
          {{"event", "checked"}, {"ok", true}, {"phrase", phrase}, {"pieces", join(encode_pieces(*model, phrase))}});
    }
    exit_now(0);
  }

  std::vector<std::string> phrases;
  for (const std::string& given : options.phrases) {
    auto checked = validate_phrase(given);
    if (auto* phrase = std::get_if<std::string>(&checked)) phrases.push_back(std::move(*phrase));
  }
  if (phrases.empty()) fail_with_reason("usage", "no wake phrase to listen for");
  EnrolmentSet enrolment = enrolment_or_fail(options);
  std::string keywords = keyword_text(phrases, *model, enrolment, options.guard.has_value());
  listen_for_phrases(options, {.spotter_folder = spotter_folder,
                               .keywords = std::move(keywords),
                               .phrases = std::move(phrases),
                               .enrolment = std::move(enrolment)});
}

}  // namespace
}  // namespace morvel::wake

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  morvel::wake::wake_main(args);
}
