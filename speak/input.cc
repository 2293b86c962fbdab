#include "speak/input.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/utf8.h"

namespace morvel::speak {
namespace {

// Lines of a descriptor, each with its "\n" when it had one; nothing at the
// end of input or on a read error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A last line without "\n" still counts; a read error ends it all.
        if (n < 0 || buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
};

}  // namespace

void read_speak_input(int fd, StopFlag stop, std::optional<Sender<std::string>> line) {
  LineReader reader(fd);
  for (;;) {
    std::optional<std::string> next = reader.next();
    if (!next || !is_valid_utf8(*next)) break;
    if (!line) break;
    if (next->ends_with('\n')) {
      next->pop_back();
      if (next->ends_with('\r')) next->pop_back();
    }
    line->send(std::move(*next));
    line.reset();
  }
  stop.set();
  line.reset();
}

void start_speak_input(StopFlag stop, std::optional<Sender<std::string>> line) {
  std::thread(read_speak_input, STDIN_FILENO, std::move(stop), std::move(line)).detach();
}

}  // namespace morvel::speak
