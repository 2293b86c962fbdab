// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS. It keeps
// what a test needs to see and do that general servers hide: every request's
// headers in the order they were sent, closing a connection without any
// answer, and answers that stream until the server stops.
//
//   LoopbackServer server([](const ServerRequest& r) { return ServerAnswer{.status = 204}; });
//   std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
//
// Each connection is served on its own thread, keep-alive included; the
// handler may run on several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvel::cloud::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name compared without regard to ASCII
// case; empty when absent.
std::string header_value(const HeaderList& headers, std::string_view name);

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before the first "?"
  std::string query;   // after it
  HeaderList headers;  // in the order sent, names as written
  std::string body;
};

// The writing end of a streaming answer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the client has gone or the server is stopping.
  virtual bool write(std::string_view bytes) = 0;
};

struct ServerAnswer {
  int status = 200;
  HeaderList headers;  // content-length is added
  std::string body;
  // Closes the connection without writing anything.
  bool drop = false;
  // When set: the status and headers go out without a length, then this
  // writes the body for as long as it likes; the connection closes after.
  std::function<void(StreamWriter&)> stream;
};

// Certificate chain and private key files of a TLS server.
struct TlsFiles {
  std::string certificate;
  std::string private_key;
};

class LoopbackServer {
 public:
  using Handler = std::function<ServerAnswer(const ServerRequest&)>;

  // Binds 127.0.0.1 on a port the system picks and starts serving. Aborts the
  // test program when that is impossible.
  LoopbackServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  // Stops and joins every thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Stops accepting, cuts every open connection and joins the threads.
  // Later calls do nothing.
  void stop();
  bool stopping() const { return stopping_; }
  // Sleeps for `d`, or less when the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);
  void reap_finished();

  Handler handler_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable stopped_;
  std::set<int> open_fds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

}  // namespace morvel::cloud::testing
