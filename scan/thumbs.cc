#include "scan/thumbs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "db/rows.h"

namespace morvel::scan {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 64 lower-case hexadecimal digits.
bool is_hash_text(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex_digit); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<64 hex>-<width>" in the sub-folder of the hash's first byte, or
// "<64 hex>" at the top (the older layout): the stem of a cache file.
bool is_cache_stem(std::string_view folder, std::string_view stem, bool at_top) {
  if (at_top) return is_hash_text(stem);
  const size_t dash = stem.find('-');
  return dash == 64 && is_hash_text(stem.substr(0, 64)) && all_digits(stem.substr(65)) &&
         folder == stem.substr(0, 2);
}

// Splits a relative path of one or two components into (folder, name).
bool split(const std::filesystem::path& relative, std::string& folder, std::string& name, bool& at_top) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.native());
  if (parts.size() == 1) {
    at_top = true;
    name = parts[0];
    return true;
  }
  if (parts.size() == 2) {
    at_top = false;
    folder = parts[0];
    name = parts[1];
    return true;
  }
  return false;
}

// A temporary name: "<stem>.jpg.<pid>-<n>.part" (a thumbnail being placed)
// or "<stem>.seal.<pid>-<n>.part" (one being sealed).
bool is_temporary_name(std::string_view folder, std::string_view name, bool at_top) {
  constexpr std::string_view kPart = ".part";
  if (!name.ends_with(kPart)) return false;
  name.remove_suffix(kPart.size());
  const size_t numbers = name.rfind('.');
  if (numbers == std::string_view::npos) return false;
  const std::string_view ids = name.substr(numbers + 1);
  const size_t dash = ids.find('-');
  if (dash == std::string_view::npos || !all_digits(ids.substr(0, dash)) || !all_digits(ids.substr(dash + 1)))
    return false;
  name = name.substr(0, numbers);
  if (name.ends_with(".jpg")) name.remove_suffix(4);
  else if (name.ends_with(".seal")) name.remove_suffix(5);
  else return false;
  return is_cache_stem(folder, name, at_top);
}

struct CacheEntry {
  std::filesystem::path path;
  std::string stem_hash;     // the 64 hexadecimal digits the name starts with
  bool top;                  // at the top: the old flat layout
  uint64_t size;
  struct timespec used;      // last access, else last modification
  struct timespec modified;
  bool temporary;
};

// Every regular file of the cache's own names, in the listing's order: the
// top folder and its sub-folders (links are not followed; entries that
// cannot be read are skipped). Only this account's: the agent wrote no file
// that another account owns, whatever its name.
void list_cache(const std::filesystem::path& cache, const std::function<void(CacheEntry)>& take) {
  std::error_code ec;
  for (std::filesystem::directory_iterator top(cache, ec), end; !ec && top != end; top.increment(ec)) {
    const auto& entry = *top;
    std::error_code type_ec;
    const auto status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    const std::string name = entry.path().filename().native();
    auto consider = [&](const std::filesystem::path& path, const std::filesystem::path& relative) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
      const bool temporary = is_cache_temporary(relative);
      if (!temporary && !is_cache_file(relative)) return;
      const std::string file = path.filename().native();
      take({path, file.substr(0, 64), relative.has_parent_path() == false, static_cast<uint64_t>(st.st_size),
            st.st_atim, st.st_mtim, temporary});
    };
    if (std::filesystem::is_regular_file(status)) {
      consider(entry.path(), name);
    } else if (std::filesystem::is_directory(status) && name.size() == 2 && is_hex_digit(name[0]) &&
               is_hex_digit(name[1])) {
      std::error_code sub_ec;
      for (std::filesystem::directory_iterator sub(entry.path(), sub_ec), sub_end; !sub_ec && sub != sub_end;
           sub.increment(sub_ec))
        consider(sub->path(), std::filesystem::path(name) / sub->path().filename());
    }
  }
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The hashes marked by batches still open, with how many marks each has.
struct Marks {
  std::mutex lock;  // "thumbnail marks"
  std::map<std::vector<uint8_t>, uint64_t> counts;
};
Marks& marks() {
  static Marks* const all = new Marks;
  return *all;
}
void add_mark(const std::vector<uint8_t>& hash) {
  if (hash.empty()) return;
  std::lock_guard guard(marks().lock);
  ++marks().counts[hash];
}
void drop_mark(const std::vector<uint8_t>& hash) {
  if (hash.empty()) return;
  std::lock_guard guard(marks().lock);
  auto it = marks().counts.find(hash);
  if (it != marks().counts.end() && --it->second == 0) marks().counts.erase(it);
}
std::set<std::vector<uint8_t>> marked_hashes() {
  std::lock_guard guard(marks().lock);
  std::set<std::vector<uint8_t>> out;
  for (const auto& [hash, n] : marks().counts) out.insert(hash);
  return out;
}

// The hash a cache name starts with, as bytes.
std::optional<std::vector<uint8_t>> hash_of(std::string_view hex) {
  std::vector<uint8_t> out;
  while (true) {
    auto byte = next_hex_byte(hex);
    if (!byte) return std::nullopt;
    if (!*byte) return out;
    out.push_back(**byte);
  }
}

}  // namespace

bool is_cache_file(const std::filesystem::path& relative) {
  std::string folder, name;
  bool at_top = false;
  if (!split(relative, folder, name, at_top)) return false;
  constexpr std::string_view kJpg = ".jpg";
  if (!std::string_view(name).ends_with(kJpg)) return false;
  return is_cache_stem(folder, std::string_view(name).substr(0, name.size() - kJpg.size()), at_top);
}

bool is_cache_temporary(const std::filesystem::path& relative) {
  std::string folder, name;
  bool at_top = false;
  return split(relative, folder, name, at_top) && is_temporary_name(folder, name, at_top);
}

std::vector<std::filesystem::path> cache_thumbnails(const std::filesystem::path& cache) {
  std::vector<std::filesystem::path> files;
  list_cache(cache, [&](CacheEntry e) {
    if (!e.temporary) files.push_back(std::move(e.path));
  });
  return files;
}

std::vector<std::filesystem::path> stale_cache_temporaries(const std::filesystem::path& cache) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(kTemporaryGrace).count();
  const std::string own = "." + std::to_string(::getpid()) + "-";
  std::vector<std::filesystem::path> files;
  list_cache(cache, [&](CacheEntry e) {
    if (!e.temporary) return;
    // The name ends ".<pid>-<n>.part" (checked by the listing).
    const std::string name = e.path.filename().native();
    const std::string_view ids = std::string_view(name).substr(0, name.rfind('-') + 1);
    const bool ours = ids.ends_with(own);
    if (!ours || now.tv_sec - e.modified.tv_sec >= grace) files.push_back(std::move(e.path));
  });
  return files;
}

uint64_t thumbnail_cache_bytes(const std::filesystem::path& cache) {
  uint64_t total = 0;
  list_cache(cache, [&](CacheEntry e) { total += e.size; });
  return total;
}

namespace {

// Every file of the cache, with their total size.
struct CacheListing {
  std::vector<CacheEntry> files;
  uint64_t total = 0;
};

CacheListing list_for_trim(const std::filesystem::path& cache) {
  CacheListing listed;
  list_cache(cache, [&](CacheEntry e) {
    listed.total += e.size;
    listed.files.push_back(std::move(e));
  });
  return listed;
}

// Deletes the listed files in the trim's order while their total is above
// `limit`: those `goes_first` picks, then the rest, each part least recently
// used first.
uint64_t trim_in_order(const CacheListing& listed, uint64_t limit,
                       const std::function<bool(const CacheEntry&)>& goes_first) {
  const std::vector<CacheEntry>& files = listed.files;
  uint64_t total = listed.total;
  if (total <= limit) return 0;
  std::vector<char> first(files.size());
  for (size_t i = 0; i < files.size(); ++i) first[i] = goes_first(files[i]);
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return first[a] != first[b] ? first[a] > first[b] : earlier(files[a].used, files[b].used);
  });
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(kTemporaryGrace).count();
  uint64_t freed = 0;
  for (size_t i : order) {
    if (total <= limit) break;
    const CacheEntry& file = files[i];
    // A temporary file may still be being written by this process.
    if (file.temporary && now.tv_sec - file.modified.tv_sec < grace) continue;
    if (::unlink(file.path.c_str()) != 0) continue;
    freed += file.size;
    total -= file.size;
  }
  return freed;
}

}  // namespace

uint64_t trim_thumbnail_cache(const std::filesystem::path& cache, uint64_t limit) {
  return trim_in_order(list_for_trim(cache), limit, [](const CacheEntry&) { return false; });
}

Result<uint64_t> trim_thumbnail_cache(const std::filesystem::path& cache, uint64_t limit,
                                      const std::function<Result<HashSet>()>& read_in_use) {
  const CacheListing listed = list_for_trim(cache);
  if (listed.total <= limit) return 0;
  // Read after the listing: a listed thumbnail was placed under a mark made
  // before it, so its hash is marked or, once its batch committed, a
  // photo's. One placed after the reading would be in neither, and is not
  // listed.
  MORVEL_TRY(const HashSet in_use, read_in_use());
  return trim_in_order(listed, limit, [&](const CacheEntry& e) {
    if (e.temporary) return false;
    if (e.top) return true;  // the old flat layout, which nothing reads
    auto hash = hash_of(e.stem_hash);
    return hash && !in_use.contains(*hash);
  });
}

ThumbnailMark::ThumbnailMark(std::span<const uint8_t> hash) : hash_(hash.begin(), hash.end()) { add_mark(hash_); }
ThumbnailMark::ThumbnailMark(const ThumbnailMark& other) : hash_(other.hash_) { add_mark(hash_); }
ThumbnailMark::ThumbnailMark(ThumbnailMark&& other) noexcept : hash_(std::move(other.hash_)) { other.hash_.clear(); }
ThumbnailMark& ThumbnailMark::operator=(ThumbnailMark other) noexcept {
  std::swap(hash_, other.hash_);
  return *this;
}
ThumbnailMark::~ThumbnailMark() { drop_mark(hash_); }

Result<HashSet> hashes_in_use(db::Connection& conn) {
  // The marks first: a batch that commits between the two reads has its
  // hash in one or the other, never in neither.
  HashSet in_use = marked_hashes();
  MORVEL_TRY(auto stmt, conn.prepare("SELECT hash FROM photo WHERE hash IS NOT NULL"));
  MORVEL_TRY_VOID(db::for_each_row(stmt, [&](const db::Row& row) -> Result<void> {
    MORVEL_TRY(auto hash, row.blob(0));
    in_use.insert(std::move(hash));
    return {};
  }));
  return in_use;
}

Result<SweepCounts> sweep_thumbnails(db::Connection& conn, const std::filesystem::path& cache) {
  MORVEL_TRY(const HashSet in_use, hashes_in_use(conn));
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = kSweepAge.count();

  SweepCounts counts;
  list_cache(cache, [&](CacheEntry e) {
    if (e.temporary) return;
    if (!e.top) {
      auto hash = hash_of(e.stem_hash);
      if (!hash || in_use.contains(*hash)) return;
    }
    // Younger than a minute, or dated after now: perhaps still wanted by a
    // writer that has not recorded it yet.
    const int64_t older_ns =
        (int64_t{now.tv_sec} - e.modified.tv_sec) * 1000000000 + (int64_t{now.tv_nsec} - e.modified.tv_nsec);
    const bool old_enough = older_ns >= age * 1000000000;
    if (!old_enough) {
      ++counts.later;
      return;
    }
    if (::unlink(e.path.c_str()) != 0) return;
    ++counts.deleted;
    counts.bytes += e.size;
  });
  return counts;
}

Result<std::optional<uint8_t>> next_hex_byte(std::string_view& text) {
  if (text.empty()) return std::optional<uint8_t>();
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() < 2) return fail("a lone hexadecimal digit");
  const int high = value(text[0]), low = value(text[1]);
  if (high < 0 || low < 0) return fail("not hexadecimal: " + std::string(text.substr(0, 2)));
  text.remove_prefix(2);
  return std::optional<uint8_t>(static_cast<uint8_t>(high << 4 | low));
}

}  // namespace morvel::scan
