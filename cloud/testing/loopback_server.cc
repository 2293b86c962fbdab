/*
 * Serves HTTP/1.1 on a loopback port for tests, over plain TCP or TLS. The constructor binds a
 * system-chosen port and starts an acceptor thread. That thread gives each accepted socket its own
 * worker thread running serve, which parses requests through a buffering Connection, passes them
 * to the handler, and writes the answer either with a length or as a stream followed by a close.
 * Sockets in use are kept in open_fds_ and workers in workers_, both under mutex_. stop() flips
 * stopping_, wakes the listener, shuts every open socket and joins all threads, while finished
 * workers are joined on each new accept.
 */
#include "cloud/testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvel::cloud::testing {
namespace {

// Requests from the code under test are small; these only stop a runaway.
constexpr size_t kMaxHead = 64 * 1024;
// A Content-Length above this 64 MiB cap rejects the request.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// Prints the errno text and aborts, for setup failures after which no test could go on.
[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "loopback server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Lengths are compared first; only ASCII letters are folded, so "Content-Length" matches
// "content-length" and other bytes must be equal.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Codes not listed get "Status", so 418 still gives a well-formed "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One connection, plain or TLS.
class Connection : public StreamWriter {
 public:
  // The socket is not owned here, since serve closes it; the SSL object is owned and freed on
  // destruction.
  Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~Connection() override {
    if (ssl_) SSL_free(ssl_);
  }

  // End of stream and errors both give -1, so callers treat any failure as the end; plain recv is
  // retried on EINTR.
  ssize_t read_some(char* buf, size_t n) {
    if (ssl_) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? got : -1;
    }
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? got : -1;
    }
  }

  // Loops until every byte is sent; each SSL_write is capped at 2^30 bytes to fit its int length,
  // and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  bool write(std::string_view bytes) override {
    if (stopping_) return false;
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl_) {
        int w = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
        n = w > 0 ? w : -1;
      } else {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one request; false at the end of the stream or on a malformed one.
  bool read_request(ServerRequest& request) {
    size_t head_end;
    // The size check comes before each fill, so the buffer may grow up to 16 KiB past kMaxHead
    // before the request is refused.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > kMaxHead || !fill()) return false;
    }
    std::string_view head(buffer_.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // Splits at the first and last space, so "GET /a b HTTP/1.1" gives the target "/a b"; a line
    // needs two distinct spaces.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
    request = ServerRequest{};
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Only the first "?" splits: "/x?a=1?b" gives path "/x" and query "a=1?b".
    size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
    // `at` points at the CRLF before each header line; the head stops before its blank line, so
    // the last header has no CRLF and `end` becomes npos, ending the loop.
    for (size_t at = line_end; at != std::string_view::npos && at < head.size();) {
      size_t start = at + 2, end = head.find("\r\n", start);
      std::string_view h = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      request.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
      at = end;
    }
    // Removes the head and its four-byte blank line; what remains is body or the next pipelined
    // request.
    buffer_.erase(0, head_end + 4);
    // Chunked or any other transfer coding is not supported, so such requests are refused.
    if (!header_value(request.headers, "transfer-encoding").empty()) return false;
    size_t length = 0;
    if (std::string cl = header_value(request.headers, "content-length"); !cl.empty()) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(cl.c_str(), &end, 10);
      // Trailing non-digits such as "12abc" refuse the request, as does any value above kMaxBody.
      if (*end != '\0' || n > kMaxBody) return false;
      length = static_cast<size_t>(n);
    }
    // Extra bytes past the body stay buffered for the next request on a kept-alive connection.
    while (buffer_.size() < length) {
      if (!fill()) return false;
    }
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = read_some(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  // Refers to the server's flag, so the server must outlive each connection.
  const std::atomic<bool>& stopping_;
  std::string buffer_;
};

// Streaming answers get "connection: close" and no length, so the client reads until the close;
// others get a Content-Length from the body.
std::string head_of(const ServerAnswer& answer, bool streaming) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (streaming) {
    head += "connection: close\r\n";
  } else {
    head += "content-length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

// The first match wins: of two "X-A" headers, the value of the earlier one is returned.
std::string header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return {};
}

// Owns the SSL_CTX, freed when the server goes.
struct LoopbackServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsFiles> tls) : handler_(std::move(handler)) {
  // A client that hangs up mid-answer must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // TLS is set up before the socket, so a bad certificate aborts before any port opens.
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      give_up("loading the TLS certificate");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) give_up("socket");
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the choice back into port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) give_up("bind");
  if (::listen(listen_fd_, 128) != 0) give_up("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) give_up("getsockname");
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after port_ is known.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  // The exchange makes every later call return at once.
  if (stopping_.exchange(true)) return;
  stopped_.notify_all();
  // Shutting the listener down wakes the blocked accept.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined only after the listener shutdown has unblocked its accept.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Workers are taken out under the lock but joined outside it, because serve takes mutex_ on
    // its way out.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

bool LoopbackServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // True when the full duration passed without a stop.
  return !stopped_.wait_for(lock, d, [this] { return stopping_.load(); });
}

// Done workers are moved out under the lock and joined after it, since join can wait on a thread
// still leaving serve.
void LoopbackServer::reap_finished() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Any other error, including the one after stop's shutdown, ends the loop.
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    reap_finished();
    std::lock_guard lock(mutex_);
    // Rechecked under the lock so a socket accepted while stop runs is closed rather than served
    // and missed by stop's sweep.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The shared flag lets reap_finished see this thread's end; it is set only after serve
    // returns.
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          *done = true;
                        }),
                        done});
  }
}

void LoopbackServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    // A client that does not trust the certificate gives up here, before
    // any request is read.
    ready = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    // Clears this thread's OpenSSL error queue so a failed handshake leaves nothing behind for
    // later calls.
    ERR_clear_error();
  }
  {
    Connection conn(fd, ssl, stopping_);
    ServerRequest request;
    while (ready && !stopping_ && conn.read_request(request)) {
      ServerAnswer answer = handler_(request);
      // A dropped answer closes the connection without writing anything.
      if (answer.drop) break;
      if (answer.stream) {
        // The stream writer runs only if the head went out; the connection ends after it either
        // way.
        if (conn.write(head_of(answer, true))) answer.stream(conn);
        break;
      }
      if (!conn.write(head_of(answer, false) + answer.body)) break;
      // A "connection: close" request, in any case, ends the connection after its answer.
      if (same_name(header_value(request.headers, "connection"), "close")) break;
    }
    // Skipped when stopping, since stop has already shut the socket.
    if (ssl && !stopping_) SSL_shutdown(ssl);
  }
  // The socket leaves open_fds_ under the lock before it is closed, so stop never shuts down a
  // closed or reused descriptor number.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

}  // namespace morvel::cloud::testing
