// Complete sign-ins against the loopback fake cloud per second: the
// capabilities, the discovery document, the browser's trip to the issuer and
// back to the loopback listener, the code exchange with its checks and the
// vault seal, keeping the session, and asking who the account is. The floor
// is the same number of HTTP round trips made with bare libcurl GETs to the
// same fake on one reused handle, in the same run. The ratio is ours over the
// floor (1.0 would be a sign-in as cheap as its round trips).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/best_time.h"
#include "cloud/endpoints.h"
#include "cloud/http.h"
#include "cloud/paths.h"
#include "cloud/sign_in.h"
#include "cloud/state.h"
#include "cloud/testing/browser.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/test_support.h"
#include "core/channel.h"

using namespace morvel;
using namespace morvel::cloud;

namespace {

constexpr int kSignIns = 200;
constexpr int kRounds = 3;
// Capabilities, discovery, authorization, callback, code exchange, /me.
constexpr int kRoundTrips = 6;
constexpr const char* kEmail = "ada@example.com";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "signin_bench: %s failed\n", what);
    std::exit(1);
  }
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main() {
  init_http();
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  testing::FakeCloud fake;
  fake.add_account(kEmail);

  // The browser runs beside the sign-in, as a client would: each published
  // sign-in URL is opened once.
  auto [urls, browser_queue] = make_channel<std::string>();
  std::thread browser([&fake, queue = std::move(browser_queue)]() mutable {
    while (auto url = queue.recv()) check(testing::sign_in_with_browser(fake, *url, kEmail).status == 200, "browser");
  });
  CloudTuning tuning;
  tuning.http = fake.client_options();
  auto owned = std::make_unique<CloudState>(
      fake.base_url(), std::make_shared<testing::MemorySecretStore>(),
      [sender = urls](const AccountStatus& s) {
        if (s.sign_in_url) sender.send(*s.sign_in_url);
      },
      tuning);
  CloudState& state = *owned;
  // The first sign-in registers this computer; the measured ones find it.
  check(sign_in(state, false).has_value(), "the first sign-in");
  check(register_device(state, "2024-01").has_value(), "registering");

  const double ours = morvel::bench::best_seconds(kRounds, [&] {
    for (int i = 0; i < kSignIns; ++i) check(sign_in(state, false).has_value(), "sign_in");
  });
  check(account_status(state).state == AccountState::SignedIn, "the account's state");

  const std::string url = fake.base_url() + std::string(paths::kCapabilities);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  const double floor = morvel::bench::best_seconds(kRounds, [&] {
    for (int i = 0; i < kSignIns * kRoundTrips; ++i) check(curl_easy_perform(h) == CURLE_OK, "bare GET");
  });
  curl_easy_cleanup(h);

  // The browser stops once no sender of URLs is left.
  owned.reset();
  urls = Sender<std::string>();
  browser.join();
  std::printf("complete sign-ins: %8.1f sign-ins/s   bare libcurl, %d round trips each: %8.1f sign-ins/s   "
              "ratio %.2f\n",
              kSignIns / ours, kRoundTrips, kSignIns / floor, ours / floor);
}
