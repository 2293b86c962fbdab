// Times upkeep's jobs on the synthetic encrypted library, each against the
// bare SQLite or file system work it wraps, measured in the same run:
// removing half the photos in batches of a thousand vs one DELETE on a copy,
// giving the freed pages back in paced steps (pace "full") vs one
// incremental_vacuum on that copy, compacting vs copying the index file,
// sweeping a cache of N thumbnails vs a bare walk with lstat, and, while a
// quarter more is removed, the longest a client tagging photos meanwhile
// waits vs one bare batch of a thousand deletes (how long a batch would
// hold the lock); then picture hashes taken from the thumbnails of photos
// read before they were kept vs reading and decoding those thumbnails bare,
// and the longest a client tagging meanwhile waits vs one bare batch of the
// run's writes.
//
//   upkeep_bench [photos]        (default 100000; half are removed)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/upkeep/compact.h"
#include "agent/upkeep/folder_removal.h"
#include "agent/upkeep/freeing.h"
#include "agent/upkeep/pictures.h"
#include "bench/quiet_log.h"
#include "bench/synthetic_index.h"
#include "db/lib.h"
#include "db/rows.h"
#include "db/space.h"
#include "db/tags.h"
#include "scan/image_formats.h"
#include "scan/thumbs.h"
#include "vault/private_file.h"
#include "vault/seal.h"
#include "vault/key_slots.h"

namespace {

namespace fs = std::filesystem;
using namespace morvel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void die(const Error& e) {
  std::fprintf(stderr, "upkeep_bench: %s\n", e.text().c_str());
  std::exit(1);
}
template <typename T>
T must(Result<T> r) {
  if (!r) die(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void report(const char* what, double seconds, double floor_seconds, const char* floor) {
  std::printf("%-9s seconds=%.3f %s_seconds=%.3f ratio=%.2f\n", what, seconds, floor, floor_seconds,
              floor_seconds > 0 ? seconds / floor_seconds : 0.0);
}

int64_t pragma(db::Connection& conn, std::string_view name) { return must(db::pragma_integer(conn, name)); }

// A flat walk of the two cache levels with lstat on every entry: what any
// sweep must at least do.
uint64_t bare_walk(const fs::path& cache) {
  uint64_t seen = 0;
  struct stat st {};
  for (const auto& top : fs::directory_iterator(cache)) {
    if (::lstat(top.path().c_str(), &st) == 0) ++seen;
    if (!S_ISDIR(st.st_mode)) continue;
    for (const auto& e : fs::directory_iterator(top.path()))
      if (::lstat(e.path().c_str(), &st) == 0) ++seen;
  }
  return seen;
}

// A client tagging a photo every few milliseconds on its own connection, as
// the request loop would; notes how long each write waited for the lock
// and how long it took in all.
class TaggingClient {
 public:
  TaggingClient(const fs::path& index, int64_t photo) : conn_(must(db::open_index(index))), photo_(photo) {
    thread_ = std::thread([this] { run(); });
  }
  struct Waits {
    std::vector<double> lock;  // seconds, sorted
    std::vector<double> write;
  };
  Waits stop() {
    done_ = true;
    thread_.join();
    std::sort(waits_.lock.begin(), waits_.lock.end());
    std::sort(waits_.write.begin(), waits_.write.end());
    return waits_;
  }

 private:
  void run() {
    for (int i = 0; !done_; ++i) {
      const auto t = Clock::now();
      auto tx = must(db::Transaction::begin(conn_));
      waits_.lock.push_back(seconds_since(t));
      (void)must(db::tag_photo(conn_, photo_, "busy " + std::to_string(i % 5)));
      must(tx.commit());
      waits_.write.push_back(seconds_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  db::Connection conn_;
  int64_t photo_;
  std::atomic<bool> done_{false};
  Waits waits_;
  std::thread thread_;
};

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[static_cast<size_t>(static_cast<double>(sorted.size() - 1) * p)];
}

// Folders 11 to 15 go while a client tags a photo of folder 20. The floor is
// one bare batch of a thousand deletes: how long a writer would wait behind
// a batch if it were let in after every one.
void report_wait_behind_removal(agent::UpkeepJobContext& job, const fs::path& index, const fs::path& copy) {
  (void)must(db::checkpoint_wal(job.conn));
  fs::remove(copy);
  fs::copy_file(index, copy);
  double batch_s = 0;
  {
    db::Connection bare = must(db::open_index(copy));
    must(bare.exec("PRAGMA secure_delete = true"));
    const auto t = Clock::now();
    must(bare.exec("DELETE FROM photo WHERE id IN (SELECT id FROM photo WHERE folder_id = 11 LIMIT 1000)"));
    batch_s = seconds_since(t);
  }
  const std::vector<int64_t> removed{11, 12, 13, 14, 15};
  for (int64_t f : removed)
    must(job.conn.execute("UPDATE folder SET removed_at = 1 WHERE id = ?1", std::vector<db::SqlValue>{f}));
  const int64_t photo = must(job.conn.query_int64("SELECT min(id) FROM photo WHERE folder_id = 20")).value_or(0);
  const int64_t before = must(job.conn.query_int64("SELECT count(*) FROM photo")).value_or(0);

  TaggingClient client(index, photo);
  const auto t = Clock::now();
  for (int64_t f : removed) agent::remove_folder_from_index(job, f);
  const double remove_s = seconds_since(t);
  const TaggingClient::Waits waits = client.stop();
  const int64_t after = must(job.conn.query_int64("SELECT count(*) FROM photo")).value_or(0);
  std::printf("wait      removed=%lld seconds=%.3f writes=%zu lock_p99_ms=%.1f write_longest_ms=%.1f\n",
              static_cast<long long>(before - after), remove_s, waits.lock.size(), percentile(waits.lock, 0.99) * 1000,
              percentile(waits.write, 1) * 1000);
  report("wait", percentile(waits.lock, 1), batch_s, "batch");
}

// Every fourth photo left has its smallest thumbnail in the cache, sealed
// (one picture's bytes under each name); the others have none, as after a
// cap trimmed them. The run, batch after batch until done, against the floor
// of reading, opening and decoding those thumbnails bare; and the longest a
// client tagging photos meanwhile waits for the lock, against one bare batch
// of the run's writes.
void report_pictures(agent::UpkeepJobContext& job, const fs::path& index, const fs::path& copy) {
  std::vector<uint8_t> sealed;
  {
    scan::RgbImage picture{360, 270, std::vector<uint8_t>(360 * 270 * 3)};
    for (size_t i = 0; i < picture.rgb.size(); ++i) picture.rgb[i] = static_cast<uint8_t>((i * 7 + i / 1080) % 251);
    sealed = must(vault::seal_file(*vault::thumbnail_key(), must(scan::encode_thumbnail_jpeg(picture))));
  }
  std::vector<fs::path> thumbnails;  // every photo's, where it has one or not
  auto ids = must(job.conn.prepare("SELECT id, hash FROM photo"));
  must(db::for_each_row(ids, [&](const db::Row& r) -> Result<void> {
    MORVEL_TRY(int64_t id, r.int64(0));
    MORVEL_TRY(auto hash, r.blob(1));
    thumbnails.push_back(scan::thumbnail_path(job.cache, hash, 360));
    if (id % 4 != 0) return {};
    fs::create_directories(thumbnails.back().parent_path());
    std::ofstream(thumbnails.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    return {};
  }));
  const auto photos = static_cast<int64_t>(thumbnails.size());

  // One bare batch of the run's writes, on a copy.
  (void)must(db::checkpoint_wal(job.conn));
  fs::remove(copy);
  fs::copy_file(index, copy);
  double batch_s = 0;
  {
    db::Connection bare = must(db::open_index(copy));
    const auto t = Clock::now();
    must(bare.exec("BEGIN IMMEDIATE; UPDATE photo SET picture_hash = hash WHERE id IN (SELECT id FROM photo LIMIT " +
                   std::to_string(agent::kPicturesPerBatch) + "); COMMIT"));
    batch_s = seconds_since(t);
  }

  const int64_t tagged = must(job.conn.query_int64("SELECT min(id) FROM photo")).value_or(0);
  TaggingClient client(index, tagged);
  agent::PictureBatch all;
  auto t = Clock::now();
  for (bool done = false; !done;) {
    const agent::PictureBatch batch = must(agent::hash_pictures_batch(job.conn, job.cache));
    all.hashed += batch.hashed;
    all.passed_over += batch.passed_over;
    done = batch.done;
  }
  const double run_s = seconds_since(t);
  const TaggingClient::Waits waits = client.stop();

  // The floor: each photo's thumbnail looked for, and where there is one,
  // read, opened with the key and decoded.
  scan::RgbImage pixels;
  t = Clock::now();
  for (const fs::path& p : thumbnails) {
    const auto bytes = must(vault::read_whole_file(p.string()));
    if (!bytes) continue;
    const auto jpeg = must(vault::open_sealed_file(*vault::thumbnail_key(), *bytes));
    must(scan::decode_jpeg(jpeg, must(scan::read_jpeg_header(jpeg)), 8, pixels));
  }
  const double floor_s = seconds_since(t);
  std::printf("pictures  photos=%lld hashed=%lld passed_over=%lld writes=%zu lock_p99_ms=%.1f\n",
              static_cast<long long>(photos), static_cast<long long>(all.hashed),
              static_cast<long long>(all.passed_over), waits.lock.size(), percentile(waits.lock, 0.99) * 1000);
  report("pictures", run_s, floor_s, "decode");
  report("pwait", percentile(waits.lock, 1), batch_s, "batch");
}

}  // namespace

int main(int argc, char** argv) {
  bench::log_warnings_only();
  int64_t photos = argc > 1 ? std::atoll(argv[1]) : 100000;
  if (photos <= 0) photos = 100000;
  std::printf("cores     %u\n", std::thread::hardware_concurrency());
  const fs::path dir = fs::temp_directory_path() / ("morvel-upkeep-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "cache");
  const fs::path index = dir / "index.db", copy = dir / "copy.db";
  vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  must(bench::build_synthetic_index(index, key, photos));
  vault::set_index_key(key);
  vault::set_thumbnail_key(key);
  ::setenv("MORVEL_FREE_DISK", "100000000000000", 1);

  db::Connection conn = must(db::open_index(index));
  must(conn.exec("PRAGMA secure_delete = true"));  // as the worker's own connection
  (void)must(db::checkpoint_wal(conn));
  fs::copy_file(index, copy);
  // The synthetic library has 20 folders; half of them go.
  std::vector<int64_t> removed;
  for (int64_t f = 1; f <= 10; ++f) removed.push_back(f);
  for (int64_t f : removed) must(conn.execute("UPDATE folder SET removed_at = 1 WHERE id = ?1", std::vector<db::SqlValue>{f}));

  auto [otx, orx] = make_channel<proto::OutgoingLine>();
  auto [wtx, wrx] = make_channel<agent::IndexerWake>();
  agent::Upkeep upkeep;
  agent::IndexControl control;
  agent::UpkeepJobContext job{conn, index, dir / "cache", upkeep, control, otx, wtx};

  const int64_t before = must(conn.query_int64("SELECT count(*) FROM photo")).value_or(0);
  auto t = Clock::now();
  for (int64_t f : removed) agent::remove_folder_from_index(job, f);
  const double remove_s = seconds_since(t);
  const int64_t after = must(conn.query_int64("SELECT count(*) FROM photo")).value_or(0);
  {
    db::Connection bare = must(db::open_index(copy));
    must(bare.exec("PRAGMA secure_delete = true"));
    t = Clock::now();
    must(bare.exec("DELETE FROM photo WHERE folder_id <= 10"));
    const double floor_s = seconds_since(t);
    std::printf("removed   photos=%lld of %lld\n", static_cast<long long>(before - after),
                static_cast<long long>(before));
    report("remove", remove_s, floor_s, "delete");

    // Freeing: the run the removal began, stepped at full pace to the end.
    const int64_t free_pages = pragma(conn, "freelist_count");
    t = Clock::now();
    if (!job.freeing) job.freeing = agent::begin_freeing(job, "folder removed");
    while (job.freeing) agent::freeing_step(job);
    const double free_s = seconds_since(t);
    const int64_t bare_pages = pragma(bare, "freelist_count");
    t = Clock::now();
    must(bare.exec("PRAGMA incremental_vacuum"));
    const double bare_free_s = seconds_since(t);
    std::printf("freed     pages=%lld bare_pages=%lld\n", static_cast<long long>(free_pages),
                static_cast<long long>(bare_pages));
    // The floor scaled to the same number of pages: the two freelists differ
    // a little.
    report("free", free_s, bare_free_s * free_pages / std::max<int64_t>(bare_pages, 1), "vacuum");
  }

  // Compacting vs copying the file it rewrites.
  (void)must(db::checkpoint_wal(conn));
  const auto file_bytes = fs::file_size(index);
  t = Clock::now();
  agent::compact_index(job);
  const double compact_s = seconds_since(t);
  fs::remove(copy);
  t = Clock::now();
  fs::copy_file(index, copy);
  const double copy_s = seconds_since(t);
  std::printf("compact   file_bytes=%llu\n", static_cast<unsigned long long>(file_bytes));
  report("compact", compact_s, copy_s, "copy");

  // A cache of young thumbnails no photo uses: the sweep reads every name
  // and leaves them for later.
  const int files = static_cast<int>(photos);
  for (int i = 0; i < files; ++i) {
    std::vector<uint8_t> hash(32, 0);
    for (int b = 0; b < 4; ++b) hash[b] = static_cast<uint8_t>(i >> (8 * b));
    hash[31] = 0xee;
    const fs::path p = scan::thumbnail_path(dir / "cache", hash, 360);
    if (i < 256) fs::create_directories(p.parent_path());
    std::ofstream(p) << 'x';
  }
  t = Clock::now();
  const scan::SweepCounts swept = must(scan::sweep_thumbnails(conn, dir / "cache"));
  const double sweep_s = seconds_since(t);
  t = Clock::now();
  const uint64_t seen = bare_walk(dir / "cache");
  const double walk_s = seconds_since(t);
  std::printf("sweep     files=%d later=%llu walked=%llu\n", files, static_cast<unsigned long long>(swept.later),
              static_cast<unsigned long long>(seen));
  report("sweep", sweep_s, walk_s, "lstat");

  report_wait_behind_removal(job, index, copy);
  report_pictures(job, index, copy);

  fs::remove_all(dir);
  return 0;
}
