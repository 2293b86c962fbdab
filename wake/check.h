// The second check: each spotter hit is transcribed and checked by sound
// before the agent hears of it, then waits for what the user says next, so
// that "hey morvel show me the beach" arrives as a wake with the request
// "show me the beach", or is refused. Without a guard model every hit is
// "heard" at once.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "proto/message.h"
#include "wake/listener.h"

namespace morvel::wake {

// The events for the chunk's due hits, while no check waits.
std::vector<proto::Json> second_check_hits(ListenerState& state, std::vector<DueHit> due, Instant now);

// Whether a check waits for the words that follow a phrase.
bool check_waiting(const ListenerState& state);

// The decision on a phrase accepted by the first stage.
proto::Json check_wake(ListenerState& state, PendingCheck check, Instant now);

// A chunk while a check waits: at most one event, the decision.
std::optional<proto::Json> continue_waiting_check(ListenerState& state, std::span<const float> processed, Instant now);

// Drops a waiting check (a pause, the next measured file).
void drop_waiting_check(ListenerState& state);

}  // namespace morvel::wake
