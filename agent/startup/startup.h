// The whole life of `morvel-agent` on its main thread: the one-shot modes,
// then start-up in a fixed order (logging, the lock and socket, the decode
// probe, the keys, the index, the service threads, the transport), the
// request loop, and shutdown in a fixed order.
//
//   int main(int argc, char** argv) { ... agent_main(args) ... }
//
// The order matters: logging comes before every log event; the lock before
// any change to the library; the keys are in their process slots before the
// first connection; "vault" and "logNames" are queued before the transport,
// so the greeting holds them before the first client can connect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::agent {

inline constexpr std::string_view kAgentVersion = "0.0.1";

// The agent's whole run over its arguments (without the program's path).
// Success is exit status 0: a normal stop, a one-shot mode, the help text, or
// standing aside for another agent. A failure is printed by the caller and
// is exit status 1.
Result<void> agent_main(const std::vector<std::string>& args);

// The hello line: the event "agent" with "exe" (null when unknown), "pid",
// "startedAt" (milliseconds since 1970) and "version", without a line end.
std::string hello_line();

// The five model files older versions kept in the models folder.
inline constexpr std::string_view kRetiredModels[] = {
    "scrfd-10g-detect.onnx", "arcface-w600k-r50.onnx", "clip-vit-b32-vision-int8.onnx",
    "clip-vit-b32-text-int8.onnx", "clip-tokenizer.json"};

// Removes those of them that are regular files in the models folder; a
// removal that fails is logged and the others are still tried. Gives how many
// were removed.
int remove_retired_models(const std::string& models);

}  // namespace morvel::agent
