#include "cloud/loopback_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <openssl/crypto.h>

#include "cloud/keys.h"
#include "cloud/loopback_query.h"
#include "core/utf8.h"

namespace morvel::cloud {
namespace {

constexpr std::string_view kPageStyle =
    ":root{color-scheme:light dark;font-family:system-ui,sans-serif}"
    "body{display:grid;place-items:center;min-height:100vh;margin:0}";
constexpr std::string_view kNotFinished = "Sign-in did not finish";
constexpr std::string_view kWrongPage = "This page was not the one Morvel opened. Go back to Morvel and sign in again.";
constexpr std::string_view kTryAgain = "Go back to Morvel and try again.";

bool blank(std::string_view line) { return trim_unicode_space(line).empty(); }

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sends what is left and lets the peer read it before the connection goes.
void close_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Unread bytes at close would reset the connection and could cost the
  // browser the page; take what has arrived.
  char sink[1024];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

Handled answer_request(int fd, std::string_view request_line, std::string_view state) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  // The method is not looked at: a POST to the callback counts like a GET.
  auto method_end = std::find_if(request_line.begin(), request_line.end(), is_space);
  auto target_begin = std::find_if_not(method_end, request_line.end(), is_space);
  auto target_end = std::find_if(target_begin, request_line.end(), is_space);
  std::string_view target(target_begin, target_end);
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  if (path != "/callback") {
    write_answer_page(fd, 404, "Not found", "");
    return {};
  }
  QueryPairs pairs = parse_callback_query(query);
  auto given = query_value(pairs, "state");
  if (!given || !same_text(*given, state)) {
    write_answer_page(fd, 400, kNotFinished, kWrongPage);
    return {};
  }
  if (auto error = query_value(pairs, "error")) {
    write_answer_page(fd, 400, kNotFinished, kTryAgain);
    return {Handled::Kind::IssuerError, std::move(*error)};
  }
  if (auto code = query_value(pairs, "code"); code && !code->empty()) {
    write_answer_page(fd, 200, "You're signed in to Morvel", "You can close this tab and go back to Morvel.");
    return {Handled::Kind::Code, std::move(*code)};
  }
  write_answer_page(fd, 400, kNotFinished, kTryAgain);
  return {};
}

}  // namespace

std::string answer_page(int status, std::string_view heading, std::string_view paragraph) {
  std::string page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  page.append(heading).append("</title><style>").append(kPageStyle).append("</style></head><body><main><h1>");
  page.append(heading).append("</h1><p>").append(paragraph).append("</p></main></body></html>");
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "content-type: text/html; charset=utf-8\r\n";
  out += "content-length: " + std::to_string(page.size()) + "\r\n";
  out += "cache-control: no-store\r\n";
  out += "connection: close\r\n\r\n";
  return out + page;
}

void write_answer_page(int fd, int status, std::string_view heading, std::string_view paragraph) {
  // A page is well under a kilobyte, which a fresh connection's send buffer
  // takes whole at once; a peer that keeps it from going is given up on
  // rather than let it hold the connections served beside it.
  const std::string bytes = answer_page(status, heading, paragraph);
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

LoopbackConnection::~LoopbackConnection() {
  wipe(buffer_);  // it holds the code
  wipe(request_line_);
  close_connection(fd_);
}

bool LoopbackConnection::head_whole() {
  if (line_end_ == std::string::npos) {
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) scan_ = line_end_ = nl + 1;
  }
  if (line_end_ == std::string::npos) return false;
  // The header lines are read and dropped up to the blank line that ends them.
  for (size_t nl; (nl = buffer_.find('\n', scan_)) != std::string::npos; scan_ = nl + 1) {
    if (blank(std::string_view(buffer_).substr(scan_, nl + 1 - scan_))) return true;
  }
  return false;
}

// Nothing more comes: the head is what was read of it. A request line cut
// short counts only when the stream ended after it, not when reading failed
// or the connection's time ran out.
LoopbackConnection::Progress LoopbackConnection::ended(bool at_end_of_stream) {
  if (line_end_ != std::string::npos) {
    request_line_ = buffer_.substr(0, line_end_);
  } else if (at_end_of_stream && !buffer_.empty()) {
    request_line_ = buffer_;
  } else {
    return Progress::Dropped;
  }
  return Progress::HeadRead;
}

LoopbackConnection::Progress LoopbackConnection::read_available(const ConnectionLimits& limits) {
  for (;;) {
    if (head_whole()) return ended(false);
    // A head that does not end within the limit is cut off unanswered.
    if (buffer_.size() >= limits.head_bytes) return Progress::Dropped;
    char chunk[4096];
    const size_t room = std::min(sizeof chunk, limits.head_bytes - buffer_.size());
    ssize_t n = ::recv(fd_, chunk, room, 0);
    if (n == 0) return ended(true);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::More;
      return ended(false);
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

LoopbackConnection::Progress LoopbackConnection::time_out() { return ended(false); }

Handled LoopbackConnection::answer(std::string_view state) {
  if (!is_valid_utf8(request_line_)) return {};
  return answer_request(fd_, request_line_, state);
}

}  // namespace morvel::cloud
