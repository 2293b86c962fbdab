// The whole life of `morvel-agent` on its main thread: the one-shot modes,
// then serving in five stages (claim the library, unlock and prepare the
// index, start the services, run the request loop, stop the services), each
// relying on the ones before it.
//
//   int main(int argc, char** argv) { ... agent_main(args) ... }
//
// The order matters: logging comes before every log event; the claim before
// any change to the library; the keys are in their process slots before the
// first connection; "vault" and "logNames" are queued before the transport,
// so the greeting holds them before the first client can connect.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::agent {

// The agent's whole run over its arguments (without the program's path).
// Success is exit status 0: a normal stop, a one-shot mode, the help text, or
// standing aside for another agent. A failure is printed by the caller and
// is exit status 1.
Result<void> agent_main(const std::vector<std::string>& args);

}  // namespace morvel::agent
