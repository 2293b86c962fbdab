// The wake helper's clock: chunk times are instants on the steady clock (the
// audio clock of the listening loop, or the measuring mode's file clock).
#pragma once

#include <chrono>

namespace morvel::wake {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

}  // namespace morvel::wake
