// One connection to the loopback sign-in listener, read as its bytes come so
// that one thread can serve many side by side: the request head is gathered
// within the connection's own limits, the callback is answered with one small
// page, and the connection is closed.
//
//   LoopbackConnection c(fd, Clock::now() + limits.whole);   // fd non-blocking
//   auto progress = c.read_available(limits);                // when poll says it is readable
//   if (progress == LoopbackConnection::Progress::HeadRead) handled = c.answer(state);
//
// Nothing here blocks and nothing logs: the request line carries the code and
// the state, and what was read is wiped when the connection goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace morvel::cloud {

// How long one browser connection may take, and how much it may send.
struct ConnectionLimits {
  std::chrono::milliseconds whole{5000};
  std::size_t head_bytes = 16 * 1024;
};

// One answer page: an HTTP/1.1 response (200 OK, 404 Not Found or 400 Bad
// Request) with a one-line HTML page holding the heading and the paragraph.
std::string answer_page(int status, std::string_view heading, std::string_view paragraph);
// Writes it to the connection as far as it goes without waiting; a failure to
// write is ignored.
void write_answer_page(int fd, int status, std::string_view heading, std::string_view paragraph);

// What an answered request came to for the sign-in's wait.
struct Handled {
  enum class Kind { KeepWaiting, Code, IssuerError };
  Kind kind = Kind::KeepWaiting;
  std::string value;  // the code, or the issuer's error
};

class LoopbackConnection {
 public:
  enum class Progress {
    More,      // the head is not whole yet
    HeadRead,  // the request line is there to be answered
    Dropped,   // nothing to answer: close it unanswered
  };

  // Takes over `fd`, a non-blocking connected socket, which has until `end`
  // to send its head.
  LoopbackConnection(int fd, std::chrono::steady_clock::time_point end) : fd_(fd), end_(end) {}
  // Wipes what was read and closes the connection, letting the peer read
  // what was sent to it.
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  int fd() const { return fd_; }
  std::chrono::steady_clock::time_point end() const { return end_; }

  // Reads what has arrived, without waiting. A head that does not end within
  // `limits.head_bytes` is dropped; a stream that ends after part of a
  // request line still counts that part as the line.
  Progress read_available(const ConnectionLimits& limits);
  // The connection's time ran out: a request line read whole is answered as
  // it is; anything less is dropped.
  Progress time_out();

  // Answers the request line read: 404 for any path but "/callback", 400 for
  // a wrong or missing state, an issuer error or no code, 200 for a code. A
  // line that is not UTF-8 gets no answer.
  Handled answer(std::string_view state);

 private:
  // Whether the head is whole in what was read.
  bool head_whole();
  Progress ended(bool at_end_of_stream);

  int fd_;
  std::chrono::steady_clock::time_point end_;
  std::string buffer_;                   // the head as read so far
  std::string request_line_;             // once read
  size_t line_end_ = std::string::npos;  // just past the request line's line feed
  size_t scan_ = 0;                      // where the next header line starts
};

}  // namespace morvel::cloud
