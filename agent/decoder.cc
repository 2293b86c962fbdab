/*
 * Finds the HEIC decode helper and asks it once, within a time limit, whether it can decode. The
 * path is returned only when the helper answers {"heic":true}.
 */
#include "agent/decoder.h"

#include <cstdlib>
#include <system_error>

#include "agent/serve_log.h"
#include "core/process.h"
#include "platform/executable.h"
#include "proto/message.h"

namespace morvel::agent {

std::optional<std::filesystem::path> decode_helper_path() {
  // Any value of the variable is taken as the path without a check. The regular-file check happens
  // later, in probe_decode_helper.
  if (const char* env = std::getenv("MORVEL_DECODE")) return std::filesystem::path(env);
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path() / "morvel-decode";
}

bool probe_output_says_heic(std::string_view output) {
  auto value = proto::parse_json_line(output);
  if (!value || !value->is_object()) return false;
  auto heic = value->find("heic");
  // Only the JSON boolean true counts. The string "true" or the number 1 gives false.
  return heic != value->end() && heic->is_boolean() && heic->get<bool>();
}

bool probe_decoder(const std::filesystem::path& helper, std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.argv = {helper.string(), "--probe"};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  auto child = Process::spawn(o);
  if (!child) return false;
  // On time-out read_all kills and reaps the helper itself.
  auto output = child->read_all(limit);
  return output && probe_output_says_heic(output->out);
}

std::optional<std::filesystem::path> probe_decode_helper(std::chrono::milliseconds limit) {
  auto helper = decode_helper_path();
  std::error_code ec;
  // is_regular_file follows links, and the error_code form turns an unreadable path into false
  // instead of an exception.
  if (!helper || !std::filesystem::is_regular_file(*helper, ec)) {
    log_serve(LogLevel::Warn, "morvel_agent::decoder", "the decode helper is missing: HEIC is not decoded");
    return std::nullopt;
  }
  if (!probe_decoder(*helper, limit)) {
    log_serve(LogLevel::Info, "morvel_agent", "this system has no HEIC decoder: HEIC is not decoded");
    return std::nullopt;
  }
  return helper;
}

}  // namespace morvel::agent
