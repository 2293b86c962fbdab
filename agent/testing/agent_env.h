// The environment of an agent program a test or benchmark starts, so that
// nothing of the machine's or the person's reaches it: the library key in a
// file beside the index, no shell, mains power, the given HEIC decode helper
// (a path where none is, for none), and none of the caller's log level, log
// sealing, bundled models or cloud service.
//
//   SpawnOptions o;
//   o.argv = {MORVEL_AGENT_BINARY, "--index", ...};
//   agent::testing::isolate_agent(o, dir.file("no-decoder"), {{"MORVEL_LOG", "debug"}});
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"

namespace morvel::agent::testing {

// Sets the environment of `o`; each of `env` is set as well, one of the same
// name as a default taking its place.
inline void isolate_agent(SpawnOptions& o, const std::string& decoder,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
  o.unset_env = {"MORVEL_LOG", "MORVEL_SEAL_LOGS", "MORVEL_BUNDLED_MODELS", "MORVEL_CLOUD_URL"};
  o.set_env = {{"MORVEL_KEYRING", "0"}, {"MORVEL_SHELL", "0"}, {"MORVEL_POWER", "mains"}, {"MORVEL_DECODE", decoder}};
  for (auto& kv : env) {
    std::erase_if(o.set_env, [&](const auto& old) { return old.first == kv.first; });
    o.set_env.push_back(std::move(kv));
  }
}

}  // namespace morvel::agent::testing
