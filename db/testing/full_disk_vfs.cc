/*
 * A test-only SQLite file system layer that wraps the default one and forwards every call to it
 * unchanged, except that each file write first takes its byte count from one process-wide atomic
 * budget and fails with SQLITE_FULL once the budget cannot cover it. install_full_disk_vfs
 * captures the then-default layer as `below`, fills in the shim and registers it as the new
 * default. set_write_budget can be called at any time and affects writes from that point on. Each
 * opened file is a ShimFile followed, in the same block SQLite allocates, by the underlying
 * layer's own file object.
 */
#include "db/testing/full_disk_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace morvel::db::testing {
namespace {

// −1: no limit.
std::atomic<int64_t> budget{-1};

// `base` must be the first member so the sqlite3_file pointer SQLite hands back can be cast to
// ShimFile; `real` points into the extra space that shim.szOsFile reserves after the struct.
struct ShimFile {
  sqlite3_file base;   // io methods: the shim's
  sqlite3_file* real;  // the underlying file, allocated right after this struct
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

// Takes `amount` bytes from the budget, retrying whenever another thread changed it (the failed
// exchange reloads `left`). A negative budget means no limit, so the loop is skipped and the write
// is allowed. A shortfall sets the budget to 0, so every later non-empty write also fails.
// Example: budget 4096, a write of 4096 leaves 0; the next write of 1024 finds 0 < 1024 and fails.
bool spend(int64_t amount) {
  int64_t left = budget.load();
  while (left >= 0) {
    if (left < amount) {
      budget.store(0);
      return false;
    }
    if (budget.compare_exchange_weak(left, left - amount)) return true;
  }
  return true;
}

// The underlying file is closed only when its open installed methods; otherwise there is nothing
// to close.
int shim_close(sqlite3_file* f) { return real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK; }
int shim_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), p, n, off); }
int shim_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (!spend(n)) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int shim_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int shim_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int shim_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int shim_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int shim_check(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int shim_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int shim_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int shim_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shim_shm_unmap(sqlite3_file* f, int drop) { return real(f)->pMethods->xShmUnmap(real(f), drop); }
// No memory mapping: every write goes through xWrite, where the budget is.
int shim_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int shim_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 of the method table, so it carries the shared-memory entries and the fetch/unfetch
// pair. The entries are positional and must stay in the order of sqlite3_io_methods' fields.
const sqlite3_io_methods kMethods = {
    3,           shim_close,  shim_read,        shim_write,       shim_truncate, shim_sync,     shim_size,
    shim_lock,   shim_unlock, shim_check,       shim_control,     shim_sector,   shim_device,   shim_shm_map,
    shim_shm_lock, shim_shm_barrier, shim_shm_unmap, shim_fetch, shim_unfetch};

// The layer that was the default when the shim was installed; every shim function forwards to it.
sqlite3_vfs* below = nullptr;
sqlite3_vfs shim{};

// SQLite allocates shim.szOsFile bytes for `file`, which is sizeof(ShimFile) plus the lower
// layer's size, so `mine + 1` is the start of the lower layer's file object. That object is zeroed
// before its open. The shim's methods are set only when the lower open set some; after a failed
// open both stay null.
int shim_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* mine = reinterpret_cast<ShimFile*>(file);
  mine->real = reinterpret_cast<sqlite3_file*>(mine + 1);
  std::memset(mine->real, 0, below->szOsFile);
  const int rc = below->xOpen(below, name, mine->real, flags, out_flags);
  mine->base.pMethods = mine->real->pMethods ? &kMethods : nullptr;
  return rc;
}
int shim_delete(sqlite3_vfs*, const char* name, int sync) { return below->xDelete(below, name, sync); }
int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) { return below->xAccess(below, name, flags, out); }
int shim_full_path(sqlite3_vfs*, const char* name, int n, char* out) { return below->xFullPathname(below, name, n, out); }
void* shim_dl_open(sqlite3_vfs*, const char* name) { return below->xDlOpen(below, name); }
void shim_dl_error(sqlite3_vfs*, int n, char* out) { below->xDlError(below, n, out); }
void (*shim_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return below->xDlSym(below, h, sym); }
void shim_dl_close(sqlite3_vfs*, void* h) { below->xDlClose(below, h); }
int shim_random(sqlite3_vfs*, int n, char* out) { return below->xRandomness(below, n, out); }
int shim_sleep(sqlite3_vfs*, int us) { return below->xSleep(below, us); }
int shim_time(sqlite3_vfs*, double* out) { return below->xCurrentTime(below, out); }
int shim_last_error(sqlite3_vfs*, int n, char* out) { return below->xGetLastError(below, n, out); }
int shim_time64(sqlite3_vfs*, sqlite3_int64* out) { return below->xCurrentTimeInt64(below, out); }

}  // namespace

// call_once makes repeat calls do nothing. sqlite3_initialize runs first so that sqlite3_vfs_find
// can return the current default.
void install_full_disk_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    below = sqlite3_vfs_find(nullptr);
    // Version 2 covers the fields up to xCurrentTimeInt64, which are exactly the ones set below.
    shim.iVersion = 2;
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + below->szOsFile;
    shim.mxPathname = below->mxPathname;
    shim.zName = "morvel-full-disk";
    shim.xOpen = shim_open;
    shim.xDelete = shim_delete;
    shim.xAccess = shim_access;
    shim.xFullPathname = shim_full_path;
    shim.xDlOpen = shim_dl_open;
    shim.xDlError = shim_dl_error;
    shim.xDlSym = shim_dl_sym;
    shim.xDlClose = shim_dl_close;
    shim.xRandomness = shim_random;
    shim.xSleep = shim_sleep;
    shim.xCurrentTime = shim_time;
    shim.xGetLastError = shim_last_error;
    shim.xCurrentTimeInt64 = shim_time64;
    // The second argument makes the shim the default, so only connections opened after this call
    // use it.
    sqlite3_vfs_register(&shim, 1);
  });
}

// No value stores −1, which spend treats as unlimited.
void set_write_budget(std::optional<uint64_t> bytes) {
  budget.store(bytes ? static_cast<int64_t>(*bytes) : -1);
}

}  // namespace morvel::db::testing
