// The real morvel-agent in socket mode on a temporary library, starting the
// built shell on the test's display (and bus), with a client of the role
// "window" to watch what reaches the window.
//
//   RealAgent agent(x, &bus);
//   auto window = agent.window_client();
//   ... window->read_until(R"("event":"surface")") ...
//   auto end = agent.quit();      // its status and standard error
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "shell/testing/desktop_session.h"
#include "shell/testing/scripted_agent.h"
#include "shell/testing/shell_process.h"

namespace morvel::shell::testing {

class RealAgent {
 public:
  // Starts the agent with `launch`'s display, bus and MORVEL_TRAY for its
  // shell; `models` files (names relative to the models folder) are written
  // first as stand-ins.
  explicit RealAgent(ShellLaunch launch, const std::vector<std::string>& models = {});
  ~RealAgent();

  const std::string& socket() const { return socket_; }
  std::filesystem::path models() const { return dir_.path() / "data/models"; }

  // A connected client that said it is the window.
  std::unique_ptr<AgentConnection> window_client();
  // Sends a request on the client and gives its reply's "result" (null when
  // none came).
  static nlohmann::json request(AgentConnection& client, int id, const std::string& method,
                                const nlohmann::json& params = nlohmann::json::object());

  // Waits (bounded) for the agent to end, with its status and standard error
  // (where the shell's notes go too); a toolkit complaint of the shell's in
  // it fails the test.
  ProcessOutput finish();

 private:
  morvel::testing::TempDir dir_;
  std::string socket_;
  std::optional<Process> agent_;
};

}  // namespace morvel::shell::testing
