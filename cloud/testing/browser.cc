/*
 * Drives the browser side of a loopback sign-in in tests. authorize asks the fake issuer, through
 * FakeCloud::visit, for its redirect. open_url and send_to_loopback then speak raw HTTP/1.1 over a
 * fresh TCP socket to 127.0.0.1. send_to_loopback does the work: it connects, writes the bytes at
 * once or one at a time, and hands the socket to read_answer, which collects everything until the
 * peer closes or the deadline passes. Each call opens and closes its own connection, and nothing
 * is kept between calls.
 */
#include "cloud/testing/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cloud/url.h"

namespace morvel::cloud::testing {
namespace {

using Clock = std::chrono::steady_clock;

// 127.0.0.1 at `port`.
sockaddr_in loopback_address(uint16_t port) {
  // Zero-initialised so the padding field of sockaddr_in is cleared before connect sees it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// The path and query of an absolute URL.
std::string target_of(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Reads until the peer closes, recv fails, or `until` passes; a slow listener therefore yields
// whatever part arrived in time.
void read_answer(int fd, PageAnswer& page, Clock::time_point until) {
  std::string bytes;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The poll wait is the time left to the shared deadline, so the whole read never outlasts it.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  size_t end = bytes.find("\r\n\r\n");
  // With nothing received, `answered` stays false and every other field keeps its default.
  if (bytes.empty()) return;
  page.answered = true;
  // With no blank line, the whole reply counts as head and the body is empty.
  page.head = bytes.substr(0, end);
  page.body = end == std::string::npos ? std::string() : bytes.substr(end + 4);
  // The status is read only from the fixed offset 9 of an "HTTP/1.1 " line that has room for three
  // digits; any other reply leaves status 0.
  if (page.head.starts_with("HTTP/1.1 ") && page.head.size() >= 12) page.status = std::stoi(page.head.substr(9, 3));
}

}  // namespace

std::optional<std::string> authorize(const FakeCloud& fake, const std::string& sign_in_url,
                                     const std::string& login_hint) {
  // The hint is appended with "&", so the sign-in URL is expected to carry a query already.
  BrowserVisit visit = fake.visit(sign_in_url + "&login_hint=" + percent_encode(login_hint));
  // Only a 302 carrying a Location counts; an error page or a missing redirect gives nothing.
  if (visit.status != 302 || visit.location.empty()) return std::nullopt;
  return visit.location;
}

std::string with_query_value(const std::string& url, std::string_view name, std::string_view value) {
  const std::string wanted = std::string(name) + "=";
  size_t question = url.find('?');
  if (question == std::string::npos) return url + "?" + wanted + percent_encode(value);
  // Walks the query pair by pair and compares "name=" only at the start of each pair. For
  // "…/cb?code=a&state=b" with name "state" and value "x", the second pair matches and the result
  // is "…/cb?code=a&state=x".
  for (size_t start = question + 1; start < url.size();) {
    size_t amp = url.find('&', start);
    size_t end = amp == std::string::npos ? url.size() : amp;
    if (url.compare(start, wanted.size(), wanted) == 0) {
      return url.substr(0, start) + wanted + percent_encode(value) + url.substr(end);
    }
    start = end + 1;
  }
  // No pair matched, so the new pair goes at the end; a bare "state" with no "=" does not match
  // and is left in place.
  return url + "&" + wanted + percent_encode(value);
}

uint16_t port_of(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return 0;
  // Any URL not of this exact form gives port 0.
  return static_cast<uint16_t>(std::stoi(url.substr(prefix.size())));
}

int connect_silently(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address(port);
  // If socket fails, its negative value is returned unchanged.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<int> connect_many_silently(uint16_t port, size_t count, std::chrono::milliseconds limit) {
  sockaddr_in addr = loopback_address(port);
  std::vector<int> fds;
  std::vector<pollfd> connecting;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    // A non-blocking connect that does not finish at once is kept to be polled for writability.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) connecting.push_back({fd, POLLOUT, 0});
  }
  // A connection is established once it can be written to.
  const Clock::time_point until = Clock::now() + limit;
  while (!connecting.empty() && Clock::now() < until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // A poll timeout or failure loops back to re-check the deadline. Rounding up keeps a
    // sub-millisecond remainder from becoming a zero-wait busy loop.
    if (::poll(connecting.data(), connecting.size(), static_cast<int>(left)) <= 0) continue;
    // Any event, an error included, ends the wait for that socket; its descriptor is still
    // returned.
    std::erase_if(connecting, [](const pollfd& p) { return p.revents != 0; });
  }
  return fds;
}

PageAnswer send_to_loopback(uint16_t port, std::string_view bytes, std::chrono::milliseconds gap,
                            std::chrono::milliseconds limit) {
  PageAnswer page;
  const Clock::time_point start = Clock::now();
  int fd = connect_silently(port);
  if (fd < 0) return page;
  // A zero gap sends everything in one call and ignores the result.
  if (gap.count() == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } else {
    for (char c : bytes) {
      // Sending also stops once `limit` has passed since the start. Time spent sending comes out
      // of the same window the reply is read in.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || Clock::now() - start > limit) break;
      std::this_thread::sleep_for(gap);
    }
  }
  // The read deadline counts from before connecting, so `took` and `limit` share one origin.
  read_answer(fd, page, start + limit);
  page.took = Clock::now() - start;
  ::close(fd);
  return page;
}

PageAnswer open_url(const std::string& url, std::string_view method) {
  std::string request = std::string(method) + " " + target_of(url) + " HTTP/1.1\r\n";
  // When port_of gives 0, the connect to port 0 fails and the answer stays unanswered.
  request += "host: 127.0.0.1:" + std::to_string(port_of(url)) + "\r\n";
  request += "user-agent: scripted-browser\r\naccept: text/html\r\n\r\n";
  return send_to_loopback(port_of(url), request);
}

PageAnswer sign_in_with_browser(const FakeCloud& fake, const std::string& sign_in_url,
                                const std::string& login_hint) {
  auto callback = authorize(fake, sign_in_url, login_hint);
  // No usable redirect gives an empty, unanswered page.
  if (!callback) return {};
  return open_url(*callback);
}

}  // namespace morvel::cloud::testing
