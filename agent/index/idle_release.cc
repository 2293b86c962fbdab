/*
 * Keeps content search's signatures in memory only while searches use them. start_signature_loader
 * canonicalizes the index path, returns when the cache entry already holds a set, and uses the
 * loader_running flag so at most one detached "signatures" thread loads at a time. release_idle,
 * run each tick, drops the matching entry's set and readers and the slot's tower once each has
 * gone unused for the idle span, then returns freed memory to the system. The span comes once per
 * process from search_idle_from.
 */
#include "agent/index/idle_release.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/thread_name.h"
#include "db/lib.h"
#include "db/space.h"
#include "db/vector.h"
#include "platform/memory.h"
#include "search/content.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultIdle{600};

// True while a "signatures" thread is starting or running.
std::atomic<bool> loader_running{false};

// Cache entries are matched by exact path, so the loader and the release canonicalize alike; on
// error the path is used unchanged.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool signatures_in_memory(const fs::path& index) {
  db::SignatureCache& cache = db::signature_cache();
  std::lock_guard lock(cache.mutex);
  for (const db::SignatureCacheEntry& entry : cache.entries)
    if (entry.path == index && entry.set) return true;
  return false;
}

Result<void> load_into_cache(const fs::path& index) {
  MORVEL_TRY(db::Connection conn, db::open_index_read_only(index));
  const std::optional<fs::path> file = db::index_file_path(conn);
  // An index with no file path has nothing to load and counts as done.
  if (!file) return {};
  db::SignatureCache& cache = db::signature_cache();
  std::unique_lock lock(cache.mutex);
  auto entry = std::ranges::find(cache.entries, *file, &db::SignatureCacheEntry::path);
  // Only an entry already registered for the file is filled; the lock stays held through the load,
  // so a concurrent load finds `set` and returns.
  if (entry == cache.entries.end() || entry->set) return {};
  const auto started = Clock::now();
  MORVEL_TRY(int64_t version, db::pragma_integer(conn, "data_version"));
  MORVEL_TRY(db::SignatureSet set, db::load_signatures(conn, version));
  const size_t photos = set.ids.size();
  entry->set = std::make_shared<db::SignatureSet>(std::move(set));
  search::open_content_readers(*entry);
  lock.unlock();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  log_event(LogLevel::Info, "morvel_db::vector", "signatures in memory",
            {{"photos", std::to_string(photos)}, {"took_ms", std::to_string(took.count())}});
  return {};
}

void load_signatures_thread(const fs::path& index) {
  set_thread_name("signatures");
  if (auto loaded = load_into_cache(index); !loaded)
    log_event(LogLevel::Warn, "morvel_agent", "signatures not loaded, a content search will load them",
              {field_error("error", loaded.error())});
  // Cleared on failure too, so the next search may start another load.
  loader_running.store(false, std::memory_order_release);
}

// A last use stamped after `now` gives zero instead of a negative span.
std::chrono::steady_clock::duration unused_for(Clock::time_point last_use, Clock::time_point now) {
  return last_use > now ? Clock::duration::zero() : now - last_use;
}

}  // namespace

void start_signature_loader(const fs::path& index) {
  const fs::path path = canonical_or_given(index);
  if (signatures_in_memory(path)) return;
  // Only the caller that turns the flag from false to true starts a thread.
  if (loader_running.exchange(true, std::memory_order_acq_rel)) return;
  try {
    std::thread([path] { load_signatures_thread(path); }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot start leaves the flag clear, so the next search tries again.
    loader_running.store(false, std::memory_order_release);
  }
}

std::chrono::seconds search_idle_from(const char* value) {
  if (!value) return kDefaultIdle;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars takes no sign of its own for unsigned numbers, so only digits pass.
  uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Empty text also covers a lone "+".
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return kDefaultIdle;
  // Spans past what the clock can count never end; keep them as long as it can.
  constexpr auto kLongest =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  return std::chrono::seconds(std::min(seconds, kLongest));
}

std::chrono::seconds init_search_idle() {
  // A function-local static, so the variable is read once and initialized safely across threads.
  static const std::chrono::seconds idle = search_idle_from(std::getenv("MORVEL_SEARCH_IDLE"));
  return idle;
}

void release_idle(const fs::path& index, search::TextTowerSlot* slot, Clock::duration idle, Clock::time_point now) {
  const fs::path path = canonical_or_given(index);
  bool dropped_set = false;
  {
    db::SignatureCache& cache = db::signature_cache();
    std::lock_guard lock(cache.mutex);
    for (db::SignatureCacheEntry& entry : cache.entries) {
      // With idle 600 s, a set last used 599 s ago stays; at 600 s it goes.
      if (entry.path != path || !entry.set || unused_for(entry.set->last_used, now) < idle) continue;
      entry.set.reset();
      entry.readers.reset();
      dropped_set = true;
      log_event(LogLevel::Info, "morvel_db::vector", "signatures let go after a quiet spell");
    }
  }
  bool dropped_tower = false;
  std::unique_lock<std::mutex> lock;
  // try_to_lock lets a search holding the slot keep the tower without blocking the tick.
  if (slot) lock = std::unique_lock(slot->mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    if (slot->tower && unused_for(slot->last_use, now) >= idle) {
      slot->tower.reset();
      dropped_tower = true;
      log_event(LogLevel::Info, "morvel_agent", "the text tower let go after a quiet spell");
    }
  }
  // Memory goes back only when something was dropped.
  if (dropped_set || dropped_tower) platform::release_free_memory();
}

}  // namespace morvel::agent
