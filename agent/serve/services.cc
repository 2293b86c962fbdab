/*
 * Gives each new Services its own write gate and shortcut state; the other handles start unset.
 */
#include "agent/serve/services.h"

#include "agent/companion/shortcut_state.h"

namespace morvel::agent {

Services::Services() : write_gate(std::make_shared<WriteGate>()), shortcuts(std::make_shared<ShortcutState>()) {}

}  // namespace morvel::agent
