// Throughput of the sync pass's record work over 100,000 records of the five
// kinds: writing, reading, merging two copies and naming each record, set
// against a floor of the JSON library alone parsing and writing the same
// record texts in the same run.
//
//   records_bench [records]        (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/best_time.h"
#include "cloud/records.h"

namespace {

using morvel::cloud::Record;
using nlohmann::json;

// One fixed time serves both clocks and every write, so each run builds the same records.
constexpr uint64_t kNow = 1'700'000'000'000;
// Each printed figure is the best of five timed runs.
constexpr int kRounds = 5;

// Builds 64 hex digits from `i` and the digit's position. The same `i` always gives the same
// string, so a key and its record fields agree.
std::string hash_of(size_t i) {
  char buf[65];
  for (int d = 0; d < 64; ++d) buf[d] = "0123456789abcdef"[(i * 2654435761u + d * 40503u) % 16];
  buf[64] = 0;
  return buf;
}

// A local record of kind i % 5, as the index would give it.
std::pair<std::string, std::pair<std::string, json>> local_record(size_t i) {
  // The key's shape depends on the kind: a tag key holds the hash and the folded name, a
  // memory_photo key holds the number and the hash.
  std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:
      return {"tag:" + hash_of(i) + ":beach " + n,
              {"tag", {{"hash", hash_of(i)}, {"fold", "beach " + n}, {"name", "Beach " + n}}}};
    case 1:
      return {"memory:" + n,
              {"memory", {{"memory", "9f1c2e4a-7b3d-4c5e-8f60-" + n}, {"name", "Summer in Lyon " + n},
                          {"sort", "own"}, {"created_at", 1690000000 + i}}}};
    case 2:
      return {"memory_photo:" + n + ":" + hash_of(i),
              {"memory_photo", {{"memory", "9f1c2e4a-7b3d-4c5e-8f60-" + n}, {"hash", hash_of(i)},
                                {"added_at", 1690000000 + i}, {"pos", i % 400}}}};
    case 3:
      return {"saved:dogs at the beach " + n,
              {"saved_search", {{"name", "Dogs at the beach " + n}, {"query", "dogs beach summer"},
                                {"filter", "{\"formats\":[\"jpeg\",\"heic\"],\"colour\":\"blue\"}"},
                                {"saved_at", 1690000000 + i}}}};
    default: {
      static const char* const kSettings[] = {"voice.phrases", "voice.speak", "appearance.theme",
                                              "appearance.contrast", "appearance.text_scale"};
      // Records of kind 4 cycle through the five setting keys. For i = 4, (4 / 5) % 5 = 0 gives
      // voice.phrases; for i = 9 it gives voice.speak. The pattern repeats every 25 records, so
      // many records share a key.
      std::string key = kSettings[(i / 5) % 5];
      return {"setting:" + key, {"setting", {{"key", key}, {"value", "[\"hey morvel\"]"}}}};
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  // A count of zero, as an unparsable argument gives, falls back to 100000.
  if (count == 0) count = 100000;

  // Each record as made here, and as another computer changed it later.
  morvel::cloud::HybridClock here("a1b2c3d4-here", kNow), there("e5f6a7b8-there", kNow + 1000);
  std::vector<std::string> keys;
  std::vector<Record> records, theirs;
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    auto [key, local] = local_record(i);
    keys.push_back(key);
    records.push_back(morvel::cloud::new_record(local.first, local.second, here, kNow));
    // The other clock changes the copy 1000 later. Odd records are marked deleted and even ones
    // renamed, so the merge meets both kinds of change.
    Record changed = records.back();
    if (i % 2) morvel::cloud::set_record_field(changed, there, kNow + 1000, "deleted", true);
    else morvel::cloud::set_record_field(changed, there, kNow + 1000, "name", "renamed");
    theirs.push_back(std::move(changed));
    // The texts are written before any timing; the floor and the read pass both parse these same
    // texts.
    texts.push_back(morvel::cloud::write_record(records.back()));
  }

  size_t sink = 0;
  // The floor is nlohmann json alone parsing each text and dumping it again.
  double floor_s = morvel::bench::best_seconds(kRounds, [&] {
    for (const auto& text : texts) sink += json::parse(text).dump().size();
  });
  double write_s = morvel::bench::best_seconds(kRounds, [&] {
    for (const auto& r : records) sink += morvel::cloud::write_record(r).size();
  });
  double read_s = morvel::bench::best_seconds(kRounds, [&] {
    for (const auto& text : texts) {
      auto r = morvel::cloud::read_record(text);
      // A failed read aborts the run, so it never prints a rate.
      if (!r) std::abort();
      sink += r->f.size();
    }
  });
  double merge_s = morvel::bench::best_seconds(kRounds, [&] {
    // Each record is merged with its changed copy at the same index.
    for (size_t i = 0; i < count; ++i) sink += morvel::cloud::merge_records(records[i], theirs[i]).t.size();
  });
  double id_s = morvel::bench::best_seconds(kRounds, [&] {
    for (const auto& key : keys) sink += morvel::cloud::record_id(key)[0];
  });

  // Records per second: 100000 records in 0.5 s gives 200000.
  auto rate = [&](double s) { return static_cast<double>(count) / s; };
  std::printf("cores=%u records=%zu (best of %d rounds, check %zu)\n", std::thread::hardware_concurrency(), count,
              kRounds, sink);
  std::printf("floor          json parse+dump  records_per_second=%.0f\n", rate(floor_s));
  std::printf("write_record                    records_per_second=%.0f\n", rate(write_s));
  std::printf("read_record                     records_per_second=%.0f\n", rate(read_s));
  std::printf("merge_records                   records_per_second=%.0f\n", rate(merge_s));
  std::printf("record_id                       records_per_second=%.0f\n", rate(id_s));
  // This ratio is time over floor time, so 0.3 s against 0.2 s prints 1.50, meaning slower than
  // the floor.
  std::printf("write+read      ratio_to_floor=%.2f\n", (write_s + read_s) / floor_s);
  // The four times are summed, so the rate counts records taken through all four steps per second.
  std::printf("all four        records_per_second=%.0f ratio_to_floor=%.2f\n", rate(write_s + read_s + merge_s + id_s),
              (write_s + read_s + merge_s + id_s) / floor_s);
  return 0;
}
