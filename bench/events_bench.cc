// The event stream's reader and the key hand-over of pairing, each against
// a floor measured in the same run:
// - 100,000 events read from memory in 8 KiB pieces by the stream's reader,
//   against splitting the same bytes into lines;
// - sealing a data key to a computer and opening it there, against the bare
//   X25519 work the two sides do (two public keys, two agreements).
//
//   events_bench [events]        (default 100000)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/crypto.h"
#include "cloud/events.h"
#include "cloud/keys.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvel::cloud::SecretKey;

constexpr int kRounds = 5;
constexpr size_t kPiece = 8 * 1024;
constexpr int kWraps = 2000;

template <typename F>
double best_seconds(F&& run) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// A stream as the service writes it: events of every kind, some with a
// comment line or a second data line.
std::string stream_of(size_t events) {
  static const char* const kKinds[] = {"changed", "pairing", "paired", "key"};
  std::string out;
  for (size_t i = 0; i < events; ++i) {
    if (i % 16 == 0) out += ": keep-alive\n";
    std::string latest = std::to_string(1000 + i);
    if (i % 8 == 0) {
      out += "data: {\"kind\":\"" + std::string(kKinds[i % 4]) + "\",\n";
      out += "data: \"deviceId\":\"3f0c2a1e-9b7d-4c52-a8e1-0d6f5b4c3a21\",\"latest\":" + latest + "}\n\n";
    } else {
      out += "data: {\"kind\":\"" + std::string(kKinds[i % 4]) +
             "\",\"deviceId\":\"3f0c2a1e-9b7d-4c52-a8e1-0d6f5b4c3a21\",\"latest\":" + latest + "}\n\n";
    }
  }
  return out;
}

size_t read_events(std::string_view bytes) {
  size_t events = 0;
  morvel::cloud::SyncEventReader reader([&events](std::optional<morvel::cloud::SyncEventKind> kind) {
    if (kind) ++events;
    return true;
  });
  for (size_t at = 0; at < bytes.size(); at += kPiece) reader.feed(bytes.substr(at, kPiece));
  reader.finish();
  return events;
}

size_t split_lines(std::string_view bytes) {
  size_t lines = 0, chars = 0;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    chars += end - at;
    ++lines;
    at = end + 1;
  }
  return lines + (chars & 1);
}

// The bare X25519 public value and agreement, straight through OpenSSL.
void x25519(const uint8_t* private_key, const uint8_t* peer, uint8_t* public_out, uint8_t* shared_out) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(own, public_out, &len);
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, other);
  len = 32;
  EVP_PKEY_derive(ctx, shared_out, &len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  EVP_PKEY_free(own);
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  if (count == 0) count = 100000;

  const std::string bytes = stream_of(count);
  size_t check = 0;
  const double floor_s = best_seconds([&] { check += split_lines(bytes); });
  const double read_s = best_seconds([&] {
    size_t read = read_events(bytes);
    if (read != count) std::abort();
    check += read;
  });

  const SecretKey data_key = *morvel::cloud::random_key();
  const SecretKey own = *morvel::cloud::random_key();
  const std::string own_public = morvel::cloud::to_hex(morvel::cloud::public_key_of(own));
  const std::string account = "7e57a11c-0000-4000-8000-000000000001";
  const std::string dek_id = "d3c0de00-0000-4000-8000-000000000002";
  const double wrap_s = best_seconds([&] {
    for (int i = 0; i < kWraps; ++i) {
      auto sealed = morvel::cloud::wrap_key_for_device(data_key, own_public, account, dek_id);
      auto opened = morvel::cloud::open_sealed_key(*sealed, own, account, dek_id);
      if (!opened || !(*opened == data_key)) std::abort();
    }
  });
  const SecretKey ephemeral = *morvel::cloud::random_key();
  const auto own_public_bytes = morvel::cloud::public_key_of(own);
  const double x25519_s = best_seconds([&] {
    uint8_t ephemeral_public[32], shared[32], own_again[32], shared_again[32];
    for (int i = 0; i < kWraps; ++i) {
      x25519(ephemeral.data(), own_public_bytes.data(), ephemeral_public, shared);
      x25519(own.data(), ephemeral_public, own_again, shared_again);
      check += shared_again[0];
    }
  });

  std::printf("cores=%u events=%zu bytes=%zu (best of %d rounds, check %zu)\n", std::thread::hardware_concurrency(),
              count, bytes.size(), kRounds, check);
  std::printf("floor      split into lines    events_per_second=%.0f\n", count / floor_s);
  std::printf("reader     8 KiB pieces        events_per_second=%.0f ratio_to_floor=%.2f\n", count / read_s,
              read_s / floor_s);
  std::printf("floor      bare X25519 x4      handovers_per_second=%.0f\n", kWraps / x25519_s);
  std::printf("wrap+open  sealed data key     handovers_per_second=%.0f ratio_to_floor=%.2f\n", kWraps / wrap_s,
              wrap_s / x25519_s);
  return 0;
}
