// A stand-in agent for shell tests: a unix socket server in the test that
// takes the shell's connection, reads its exact request lines and writes
// scripted replies and events.
//
//   ScriptedAgent agent(dir.file("agent.sock"));
//   ... start the shell with --socket agent.path() ...
//   auto shell = agent.accept();
//   EXPECT_EQ(shell->read_line(), R"({"id":1,"method":"client","params":{"role":"shell"}})");
//   shell->send(R"({"id":2,"result":{"total":3}})");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvel::shell::testing {

using namespace std::chrono_literals;

// One accepted connection.
class AgentConnection {
 public:
  explicit AgentConnection(int fd) : fd_(fd) {}
  ~AgentConnection();
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  // The next line the shell wrote, without its newline; nothing when the
  // connection ended or `limit` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 20s);
  // The next `n` lines (fewer when the connection ends or `limit` passes).
  std::vector<std::string> read_lines(std::size_t n, std::chrono::milliseconds limit = 20s);
  // Reads lines until one contains `needle`; gives it, or nothing.
  std::optional<std::string> read_until(const std::string& needle, std::chrono::milliseconds limit = 20s);
  // Writes the line and a newline.
  void send(const std::string& line);
  void close();

 private:
  int fd_;
  std::string buffer_;
};

class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::string path);
  ~ScriptedAgent();
  const std::string& path() const { return path_; }
  // The next connection, within `limit`.
  std::unique_ptr<AgentConnection> accept(std::chrono::milliseconds limit = 20s);

 private:
  std::string path_;
  int fd_ = -1;
};

// A client connection to a listening agent socket (the real agent's), or
// nothing.
std::unique_ptr<AgentConnection> connect_client(const std::string& path);

// The start-up requests the shell sends, ids 1 to 7 (8 is explainBox in
// window mode).
std::vector<std::string> startup_requests();

}  // namespace morvel::shell::testing
