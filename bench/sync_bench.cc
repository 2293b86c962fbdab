// The sync pass on a library of 10,000 syncable things (tags, memories and
// their photos, saved searches, settings) against the fake service:
// - the first pass, which makes, seals and pushes every record;
// - a pass with nothing to do once the records came back, set against a
//   floor measured on the same index in the same run: reading the
//   library's own records and the shadow copies, which every pass must do.
//
//   sync_bench [things]        (default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/best_time.h"
#include "cloud/data_key.h"
#include "cloud/state.h"
#include "cloud/sync_context.h"
#include "cloud/sync_pass.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/test_support.h"
#include "core/testing/temp_dir.h"
#include "db/collections.h"
#include "db/history.h"
#include "db/lib.h"
#include "db/settings.h"
#include "db/sync.h"
#include "db/tags.h"

using namespace morvel;
using namespace morvel::cloud;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr const char* kEmail = "ada@example.com";
constexpr int kMemories = 20;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sync_bench: %s failed\n", what);
    std::exit(1);
  }
}

// `things` syncable things: 60% tagged photos, 30% memory photos in 20
// memories, the rest saved searches and the five synced settings.
void fill_library(db::Connection& conn, int64_t things) {
  auto tx = db::Transaction::begin(conn);
  check(tx.has_value(), "a transaction");
  check(conn.exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/library', 0)").has_value(), "a folder");
  const int64_t tagged = things * 6 / 10;
  const int64_t in_memories = things * 3 / 10;
  const int64_t searches = things - tagged - in_memories - kMemories - 5;
  auto photo = conn.prepare(
      "INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, hash) "
      "VALUES (1, ?1, ?2, 'jpg', 1, 0, 0, ?3)");
  check(photo.has_value(), "the photo statement");
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < tagged; ++i) {
    const std::string name = std::to_string(i) + ".jpg";
    std::vector<uint8_t> hash(32);
    for (size_t b = 0; b < hash.size(); ++b) hash[b] = static_cast<uint8_t>((i * 2654435761u + b * 40503u) >> (b % 8));
    hash[0] = static_cast<uint8_t>(i);
    hash[1] = static_cast<uint8_t>(i >> 8);
    check(photo->reset().has_value(), "a reset");
    const std::string path = "/library/" + name;
    photo->bind(1, path).bind(2, name).bind_blob(3, hash);
    check(photo->run().has_value(), "a photo");
    ids.push_back(conn.last_insert_rowid());
    check(db::tag_photo(conn, ids.back(), "tag " + std::to_string(i % 50)).has_value(), "a tag");
  }
  const int64_t per_memory = in_memories / kMemories;
  for (int m = 0; m < kMemories; ++m) {
    auto memory = db::create_collection(conn, "Memory " + std::to_string(m), 1'700'000'000 + m);
    check(memory.has_value(), "a memory");
    std::span<const int64_t> photos(ids.data() + m * per_memory, static_cast<size_t>(per_memory));
    check(db::add_to_collection(conn, *memory, photos, 1'700'000'000).has_value(), "memory photos");
  }
  for (int64_t s = 0; s < searches; ++s) {
    check(db::save_search(conn, "search " + std::to_string(s), "dogs " + std::to_string(s), "{}", 1).has_value(),
          "a saved search");
  }
  for (const char* key : {"voice.phrases", "voice.speak", "appearance.theme", "appearance.contrast",
                          "appearance.text_scale"}) {
    check(db::set_setting(conn, key, "1").has_value(), "a setting");
  }
  check(tx->commit().has_value(), "the commit");
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t things = argc > 1 ? std::atoll(argv[1]) : 10'000;
  check(things >= 100, "a library of at least 100 things");
  morvel::testing::TempDir dir;
  const auto index = dir.path() / "index.db";
  auto conn = db::open_index_with_key(index, nullptr);
  check(conn.has_value(), "opening the index");
  fill_library(*conn, things);

  cloud::testing::FakeCloud fake;
  fake.add_account(kEmail);
  fake.set_page_size(1000);
  auto store = std::make_shared<cloud::testing::MemorySecretStore>();
  auto state = std::make_shared<CloudState>(fake.base_url(), store, AccountSink{}, cloud::testing::tuning_for(fake));
  check(cloud::testing::sign_in_directly(fake, *state, kEmail), "signing in");
  auto [handle, commands] = make_sync();
  SyncTuning tuning;
  tuning.events.start_thread = [](const std::function<void()>&) { return true; };  // no event stream
  SyncContext ctx(state, handle, std::move(commands), index, {}, tuning);
  check(acquire_data_key(ctx).has_value(), "the data key");

  auto start = Clock::now();
  check(sync_pass(ctx).has_value(), "the first pass");
  const double first = std::chrono::duration<double>(Clock::now() - start).count();
  // Memories take their sync ids in the first pass, so the records are
  // counted after it.
  auto records = db::local_sync_records(*conn);
  check(records.has_value(), "the local records");
  const size_t made = records->size();
  // The records come back from the service; pull them until none are left.
  do {
    check(sync_pass(ctx).has_value(), "catching up");
  } while (ctx.commands.try_recv());

  fake.clear_log();
  const double quiet = bench::best_seconds(kRounds, [&] { check(sync_pass(ctx).has_value(), "a pass with nothing to do"); });
  check(fake.count("POST", "/v1/sync/push") == 0, "a quiet pass that pushes nothing");
  const double floor = bench::best_seconds(kRounds, [&] {
    check(db::local_sync_records(*conn).has_value(), "the local records");
    check(db::load_sync_shadow(*conn).has_value(), "the shadow");
  });

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("records: %zu\n", made);
  std::printf("first pass (make, seal, push): %.3f s, %.0f records/s\n", first, made / first);
  std::printf("pass with nothing to do: %.3f s\n", quiet);
  std::printf("floor (local records + shadow): %.3f s\n", floor);
  std::printf("nothing-to-do pass / floor: %.2f\n", quiet / floor);
  return 0;
}
