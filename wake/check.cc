#include "wake/check.h"

namespace morvel::wake {

std::vector<proto::Json> second_check_hits(ListenerState& state, std::vector<DueHit> due, Instant) {
  std::vector<proto::Json> events;
  for (DueHit& hit : due) {
    proto::Json event = {{"event", "heard"}, {"phrase", hit.phrase}};
    // The check itself comes with the transcription model; until it can run,
    // a hit is heard as the check's failure would leave it.
    if (state.check.guard_model) event["unchecked"] = true;
    events.push_back(std::move(event));
  }
  return events;
}

bool check_waiting(const ListenerState&) { return false; }

std::optional<proto::Json> continue_waiting_check(ListenerState&, std::span<const float>, Instant) {
  return std::nullopt;
}

void drop_waiting_check(ListenerState&) {}

}  // namespace morvel::wake
