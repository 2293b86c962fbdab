/*
 * Drives the decode helper from tests: it builds request lines, spawns the helper with piped stdin
 * and stdout, and reads the answers back. A decode answer is a JSON line followed, when ok, by
 * width × height × 3 frame bytes. A size answer is the line alone, so ask_size reads just the line
 * and does not use read_answer.
 */
#include "decode/testing/helper_process.h"

namespace morvel::decode::testing {

std::vector<uint8_t> Answer::pixel(uint32_t x, uint32_t y) const {
  // This is the offset of pixel (x, y) in the packed RGB frame. Nothing checks the bounds, so x
  // and y must lie inside the frame.
  const std::size_t at = (std::size_t{y} * width() + x) * 3;
  return {uint8_t(frame[at]), uint8_t(frame[at + 1]), uint8_t(frame[at + 2])};
}

std::string request_line(std::string_view path, uint32_t max, uint64_t memory) {
  proto::Json request = {{"max", max}, {"path", std::string(path)}};
  // memory is added only when above zero, since the helper treats an absent or zero memory as no
  // bound.
  if (memory > 0) request["memory"] = memory;
  return proto::json_text(request) + "\n";
}

std::string size_line(std::string_view path) {
  return proto::json_text(proto::Json{{"path", std::string(path)}, {"size", true}}) + "\n";
}

Result<HelperProcess> HelperProcess::start(const std::string& binary, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {binary};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  MORVEL_TRY(Process p, Process::spawn(o));
  return HelperProcess(std::move(p));
}

Result<std::optional<Answer>> HelperProcess::read_answer() {
  MORVEL_TRY(std::optional<std::string> line, process_.read_line());
  // If the helper's output ends before any line, this gives an empty optional, not an error.
  if (!line) return std::optional<Answer>();
  Answer a;
  a.line = std::move(*line);
  MORVEL_TRY(a.value, with_context(proto::parse_json_line(a.line), "reading the answer line " + a.line));
  if (a.ok()) {
    MORVEL_TRY(a.frame, process_.read_exact(std::size_t{a.width()} * a.height() * 3));
  }
  return std::optional<Answer>(std::move(a));
}

Result<Answer> HelperProcess::ask_size(std::string_view path) {
  MORVEL_TRY_VOID(send(size_line(path)));
  MORVEL_TRY(std::optional<std::string> line, process_.read_line());
  if (!line) return fail("the helper ended without telling the size of " + std::string(path));
  Answer a;
  a.line = std::move(*line);
  MORVEL_TRY(a.value, with_context(proto::parse_json_line(a.line), "reading the answer line " + a.line));
  return a;
}

Result<Answer> HelperProcess::ask(std::string_view line) {
  MORVEL_TRY_VOID(send(line));
  MORVEL_TRY(std::optional<Answer> a, read_answer());
  if (!a) return fail("the helper ended without an answer to " + std::string(line));
  return std::move(*a);
}

}  // namespace morvel::decode::testing
