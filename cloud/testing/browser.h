// A browser as the tests drive it through a loopback sign-in: it opens the
// published sign-in URL at the fake issuer (choosing the account with
// "login_hint"), takes the issuer's redirect itself, and brings the callback
// back to the agent's listener; or, for the listener's own tests, sends it
// any bytes at any pace.
//
//   auto callback = authorize(fake, status.sign_in_url.value(), "ada@example.com");
//   PageAnswer page = open_url(*callback);              // 200 and the success page
//   open_url(with_query_value(*callback, "state", "x"));   // 400, the wait goes on
//
// Every function blocks the calling test thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/testing/fake_cloud.h"

namespace morvel::cloud::testing {

// What the listener answered on one connection.
struct PageAnswer {
  bool answered = false;  // false: closed without a byte, or nothing before the time ran out
  int status = 0;
  std::string head;  // status line and headers, as sent
  std::string body;
  std::chrono::steady_clock::duration took{};  // from connecting to the end of the answer
};

// Opens the sign-in URL with a login hint at the fake issuer and gives the
// redirect it answers with (the loopback callback URL), or nothing.
std::optional<std::string> authorize(const FakeCloud& fake, const std::string& sign_in_url,
                                     const std::string& login_hint);

// The URL with the first pair named `name` of its query given `value`
// (added when absent).
std::string with_query_value(const std::string& url, std::string_view name, std::string_view value);

// The port of a "http://127.0.0.1:<port>/..." URL.
uint16_t port_of(const std::string& url);

// Sends `bytes` to the port on 127.0.0.1, one byte every `gap` when it is
// not zero, then reads until the listener closes or `limit` passes.
PageAnswer send_to_loopback(uint16_t port, std::string_view bytes,
                            std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

// A plain request for the URL's path and query with `method`.
PageAnswer open_url(const std::string& url, std::string_view method = "GET");

// Connects to the port and sends nothing; the caller closes the descriptor.
int connect_silently(uint16_t port);

// Starts `count` connections to the port at once without waiting for any,
// then waits up to `limit` for them to be established; they send nothing.
// The caller closes the descriptors.
std::vector<int> connect_many_silently(uint16_t port, size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// The whole browser part of a sign-in: authorize, then open the callback.
PageAnswer sign_in_with_browser(const FakeCloud& fake, const std::string& sign_in_url, const std::string& login_hint);

}  // namespace morvel::cloud::testing
