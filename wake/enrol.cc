#include "wake/enrol.h"

#include "wake/events.h"

namespace morvel::wake {

void enrol_phrase(const WakeOptions& options, const std::filesystem::path&, const std::string&) {
  if (!options.guard) fail_with_reason("usage", "--enrol needs --guard <whisper model>");
  fail_with_reason("usage", "enrolment is not part of this build yet");
}

}  // namespace morvel::wake
