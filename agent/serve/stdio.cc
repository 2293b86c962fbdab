#include "agent/serve/stdio.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/bytes.h"
#include "core/fault.h"
#include "core/thread_name.h"

namespace morvel::agent {

namespace {

void read_stdin_lines(RequestSender requests, int fd) {
  set_thread_name("stdin");
  proto::LineFramer framer;
  std::vector<std::string> lines;
  char buffer[8192];
  while (framer.open()) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      framer.finish(lines);  // end of input, a read error or a closed stream
    } else {
      framer.push({buffer, static_cast<size_t>(n)}, lines);
    }
    for (auto& line : lines) {
      if (!requests.send(RequestItem::request(proto::Route{}, proto::read_request(line), line.size()))) return;
    }
    lines.clear();
  }
  requests.send(RequestItem::end_marker());
}

void write_stdout_lines(proto::OutputReceiver output, int fd) {
  set_thread_name("writer");
  // One client: replies and events alike go to it.
  while (auto next = output.recv()) {
    next->text.push_back('\n');
    // Unbuffered: each line is on its way to the client once written.
    if (!write_all(fd, next->text)) return;  // the reader went; the rest is not wanted
  }
}

}  // namespace

StdioTransport start_stdio_transport(proto::OutputReceiver output, int in_fd, int out_fd) {
  // A client that closed its end of stdout makes writes fail; they must not
  // end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto [tx, rx] = make_request_channel();
  try {
    std::thread([tx = std::move(tx), in_fd]() mutable { read_stdin_lines(std::move(tx), in_fd); }).detach();
  } catch (const std::system_error&) {
    fault("a thread for stdin");
  }
  StdioTransport transport;
  try {
    transport.writer = std::thread(
        [out = std::move(output), out_fd]() mutable { write_stdout_lines(std::move(out), out_fd); });
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  transport.requests = std::move(rx);
  return transport;
}

}  // namespace morvel::agent
