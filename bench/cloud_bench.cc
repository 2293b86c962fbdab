// What the cloud code adds on top of the libraries it stands on, measured
// against those libraries doing the same work in the same run:
// - sealing and opening 10,000 sync records of 300 bytes with `seal_bytes`
//   and `open_bytes`, against a bare AES-256-GCM loop over the same buffers
//   with one reused cipher context;
// - GETs through `request_value` to the loopback fake service, against bare
//   libcurl GETs of the same URL on one reused handle.
// Each figure is the best of several rounds; the ratios are ours over the
// floor (1.0 would be no cost at all).
#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/best_time.h"
#include "cloud/crypto.h"
#include "cloud/http.h"
#include "cloud/paths.h"
#include "cloud/testing/fake_cloud.h"

using namespace morvel::cloud;

namespace {

constexpr int kRecords = 10'000;
constexpr size_t kRecordBytes = 300;
constexpr int kGets = 2'000;
constexpr int kRounds = 5;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cloud_bench: %s failed\n", what);
    std::exit(1);
  }
}

void bench_sealing() {
  std::vector<std::vector<uint8_t>> records(kRecords, std::vector<uint8_t>(kRecordBytes));
  for (size_t i = 0; i < records.size(); ++i) {
    for (size_t j = 0; j < kRecordBytes; ++j) records[i][j] = static_cast<uint8_t>(i * 31 + j);
  }
  const std::string aad_text = "morvel/cloud/record/v1|account|3f0c2a1e-9b7d-4c52-a8e1-0d6f5b4c3a21|dek";
  const std::span<const uint8_t> aad(reinterpret_cast<const uint8_t*>(aad_text.data()), aad_text.size());
  const SecretKey key = *random_key("");
  size_t sink = 0;

  const double ours = morvel::bench::best_seconds(kRounds, [&] {
    for (const auto& record : records) {
      auto sealed = seal_bytes(key, aad, record);
      check(sealed.has_value(), "seal_bytes");
      auto opened = open_bytes(key, std::span(*sealed).first(12), aad, std::span(*sealed).subspan(12));
      check(opened && opened->size() == kRecordBytes, "open_bytes");
      sink += (*opened)[7];
    }
  });

  // The floor: the same cipher with one context, a fixed nonce and buffers
  // allocated once.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> sealed(kRecordBytes + 16), opened(kRecordBytes);
  uint8_t nonce[12] = {1, 2, 3};
  const double floor = morvel::bench::best_seconds(kRounds, [&] {
    for (const auto& record : records) {
      int n = 0;
      check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
                EVP_EncryptUpdate(ctx, sealed.data(), &n, record.data(), static_cast<int>(record.size())) == 1 &&
                EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kRecordBytes) == 1,
            "bare encryption");
      check(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kRecordBytes) == 1 &&
                EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
                EVP_DecryptUpdate(ctx, opened.data(), &n, sealed.data(), static_cast<int>(kRecordBytes)) == 1 &&
                EVP_DecryptFinal_ex(ctx, opened.data() + n, &n) == 1,
            "bare decryption");
      sink += opened[7];
    }
  });
  EVP_CIPHER_CTX_free(ctx);

  std::printf("seal+open, %d records of %zu bytes: %10.0f records/s   bare AES-256-GCM: %10.0f records/s   "
              "ratio %.2f   (checksum %zu)\n",
              kRecords, kRecordBytes, kRecords / ours, kRecords / floor, ours / floor, sink);
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void bench_requests() {
  testing::FakeCloud fake;
  auto client = new_http_client(fake.base_url(), "0.0.1", fake.client_options());
  check(client.has_value(), "new_http_client");
  const std::string url = client->url(paths::kCapabilities);
  size_t sink = 0;

  const double ours = morvel::bench::best_seconds(kRounds, [&] {
    for (int i = 0; i < kGets; ++i) {
      auto value = request_value(*client, Method::Get, url, {}, nullptr, false);
      check(value.has_value(), "request_value");
      sink += value->size();
    }
  });

  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  const double floor = morvel::bench::best_seconds(kRounds, [&] {
    for (int i = 0; i < kGets; ++i) check(curl_easy_perform(h) == CURLE_OK, "bare GET");
  });
  curl_easy_cleanup(h);

  std::printf("request_value GETs to the fake: %10.0f requests/s   bare libcurl GETs: %10.0f requests/s   "
              "ratio %.2f   (checksum %zu)\n",
              kGets / ours, kGets / floor, ours / floor, sink);
}

}  // namespace

int main() {
  init_http();
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  bench_sealing();
  bench_requests();
}
