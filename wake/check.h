// The second check: each spotter hit is turned into the event the agent
// hears of. Without a guard model every hit is "heard" at once.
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

// A chunk while a check waits: at most one event, the decision.
std::optional<proto::Json> continue_waiting_check(ListenerState& state, std::span<const float> processed, Instant now);

// Drops a waiting check (a pause, the next measured file).
void drop_waiting_check(ListenerState& state);

}  // namespace morvel::wake
