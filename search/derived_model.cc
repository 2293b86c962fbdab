#include "search/derived_model.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>
#include <system_error>
#include <thread>

#include "core/bytes.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "scan/part_file.h"
#include "vault/private_file.h"

namespace morvel::search {

namespace fs = std::filesystem;
namespace onnx = platform::onnx;

namespace {

// How much of each end of the model the record's digest covers: enough to
// tell one release of a model from another at a glance, little enough to
// read on every load.
constexpr size_t kSampledEnd = 64 * 1024;
// Above any record this code writes (the model's path is at most 4,096
// bytes); a larger file is no record of ours.
constexpr size_t kMostRecordBytes = 8192;
// The hex digits of the record's digest that name its copy.
constexpr size_t kNameDigits = 16;
constexpr std::string_view kCopyExtension = ".ort";
constexpr std::string_view kRecordExtension = ".source";

Error system_error_text() { return Error(std::strerror(errno)); }

// Reads exactly `bytes.size()` bytes at `offset`.
Result<void> read_at(int fd, std::span<uint8_t> bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text());
    if (n == 0) return fail("the file ended early");
    done += static_cast<size_t>(n);
  }
  return {};
}

// The record's text, or none when there is no readable record.
std::optional<std::string> read_record(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMostRecordBytes))
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!read_at(fd.get(), std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()), 0)) return std::nullopt;
  return text;
}

std::string blake3_hex(std::span<const uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  return hex_encode(std::span<const uint8_t>(digest, sizeof digest));
}

fs::path record_of(const fs::path& copy) { return fs::path(copy.string() + std::string(kRecordExtension)); }

// Whether `name` is a copy's name for the model of that stem: the stem, a
// dash, the record's digits and the copy's extension.
bool is_copy_name(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || !name.ends_with(kCopyExtension)) return false;
  name.remove_prefix(stem.size());
  name.remove_suffix(kCopyExtension.size());
  return name.size() == kNameDigits + 1 && name.front() == '-' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Deletes what older versions of this model left beside `kept`: the copies
// whose record names the model's path (another folder's model of the same
// file name keeps its own), copies whose record is gone, and the copy and
// record of the single name copies had before they were named after their
// records.
void remove_older_copies(const fs::path& model, const fs::path& kept) {
  const std::string stem = model.stem().string();
  const std::string this_model = "model " + model.string() + "\n";
  const fs::path folder = kept.parent_path();
  std::error_code ec;
  const fs::path single_name = folder / (stem + std::string(kCopyExtension));
  fs::remove(record_of(single_name), ec);
  fs::remove(single_name, ec);
  std::vector<fs::path> older;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& copy = entry.path();
    if (copy == kept || !is_copy_name(copy.filename().string(), stem)) continue;
    const std::optional<std::string> record = read_record(record_of(copy));
    if (!record || record->starts_with(this_model)) older.push_back(copy);
  }
  for (const fs::path& copy : older) {
    fs::remove(record_of(copy), ec);  // the record first: it never vouches for a missing copy
    fs::remove(copy, ec);
  }
}

// Waits until what was written at `path` (a file or a folder) is on disk.
Result<void> sync_to_disk(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail_with(system_error_text(), "syncing " + path.string());
  return {};
}

// The closed part file, owner-only and on disk, under its final name: a
// copy cut short by a power cut after its rename could pass the runtime's
// checks with weights of zeros.
Result<void> place_private(scan::PartFile& part, const fs::path& destination) {
  if (::chmod(part.path().c_str(), 0600) != 0) return fail_with(system_error_text(), "restricting " + part.path().string());
  MORVEL_TRY_VOID(sync_to_disk(part.path()));
  MORVEL_TRY_VOID(part.place(destination), "placing " + destination.string());
  return {};
}

// Puts the copy the runtime wrote in place, then its record. The record
// was removed before the copy was made, so a process that ends between the
// two leaves a copy without a record, which is made again.
Result<uint64_t> keep_copy(scan::PartFile copy_part, const fs::path& copy, const fs::path& record,
                           std::string_view source) {
  std::error_code ec;
  const uint64_t bytes = fs::file_size(copy_part.path(), ec);
  if (ec || bytes == 0) return fail("the runtime wrote no copy at " + copy_part.path().string());
  MORVEL_TRY_VOID(place_private(copy_part, copy));
  MORVEL_TRY(scan::PartFile record_part, scan::PartFile::create(record.parent_path(), record.filename().string()));
  MORVEL_TRY_VOID(record_part.write(std::span(reinterpret_cast<const uint8_t*>(source.data()), source.size())),
                  "writing " + record_part.path().string());
  MORVEL_TRY_VOID(record_part.close(), "writing " + record_part.path().string());
  MORVEL_TRY_VOID(place_private(record_part, record));
  MORVEL_TRY_VOID(sync_to_disk(copy.parent_path()));
  return bytes;
}

// Makes the copy: a session of the model that writes it, let go at once.
// Gives the copy's size.
Result<uint64_t> make_copy(const fs::path& model, const fs::path& copy, const std::string& source,
                           const onnx::SessionSettings& settings) {
  const fs::path record = record_of(copy);
  // The copies' folder, owner-only, made if need be; one another account
  // owns, or a link or a file in its place, is not the agent's and stays.
  MORVEL_TRY_VOID(vault::claim_private_folder(copy.parent_path()), "making " + copy.parent_path().string());
  scan::remove_dead_part_files(copy.parent_path(), [stem = model.stem().string()](std::string_view name) {
    if (name.ends_with(kRecordExtension)) name.remove_suffix(kRecordExtension.size());
    return is_copy_name(name, stem);
  });
  std::error_code ec;
  fs::remove(record, ec);  // until the new copy is in place, no record vouches for the old one
  MORVEL_TRY(scan::PartFile part, scan::PartFile::create(copy.parent_path(), copy.filename().string()));
  part.close();  // the runtime writes it, under this name, while the session is made
  onnx::SessionSettings saving = settings;
  saving.save_optimised_to = part.path();
  MORVEL_TRY_VOID(onnx::Session::open(model, saving));
  // The same file, unwritten since the record was taken (any write moves
  // its change time), is what the runtime read: else the copy may hold
  // other bytes than the record describes.
  MORVEL_TRY(std::string after, optimised_copy_source(model));
  if (after != source) return fail("the model changed while its copy was made; the next load makes it again");
  MORVEL_TRY(uint64_t bytes, keep_copy(std::move(part), copy, record, source));
  remove_older_copies(model, copy);
  return bytes;
}

// At most one copy is made at a time in the process, and a copy that could
// not be made is not tried again while the process lives: what failed (a
// full disk, a folder that cannot be written, a model the runtime cannot
// write in its format) would most likely fail again, at the cost of another
// load of the model each time.
struct CopyMaker {
  std::mutex lock;
  std::condition_variable idle;
  bool running = false;
  std::set<fs::path> failed;
};

CopyMaker& copy_maker() {
  static CopyMaker* const maker = new CopyMaker;  // detached makers may outlive static destruction
  return *maker;
}

void copy_made(const fs::path& copy, const Result<uint64_t>& made, std::chrono::steady_clock::time_point started) {
  if (made) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log_event(LogLevel::Info, "morvel_agent", "optimised copy of a model made",
              {field_display("path", copy.string()), field_text("bytes", std::to_string(*made)),
               field_text("took_ms", std::to_string(took.count()))});
  } else {
    log_event(LogLevel::Warn, "morvel_agent", "the optimised copy of a model could not be kept",
              {field_display("path", copy.string()), field_error("error", made.error())});
  }
  CopyMaker& maker = copy_maker();
  std::lock_guard guard(maker.lock);
  if (!made) maker.failed.insert(copy);
  maker.running = false;
  maker.idle.notify_all();
}

// Making the copy takes several times as long as loading the model (the
// runtime copies every weight a few times over to write it), so it is made
// off the search's path, on a thread of its own, while the search goes on
// with the session from the model.
void start_making_copy(const fs::path& model, const fs::path& copy, std::string source,
                       const onnx::SessionSettings& settings) {
  {
    CopyMaker& maker = copy_maker();
    std::lock_guard guard(maker.lock);
    if (maker.running || maker.failed.contains(copy)) return;
    maker.running = true;
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    std::thread([model, copy, source = std::move(source), owned = settings, role = std::string(settings.role),
                 started]() mutable {
      set_thread_name("model-copy");
      owned.role = role;  // the caller's text may be gone by now
      copy_made(copy, make_copy(model, copy, source, owned), started);
    }).detach();
  } catch (const std::system_error& e) {
    copy_made(copy, fail(std::string("starting the thread that makes it: ") + e.what()), started);
  }
}

}  // namespace

Result<std::string> optimised_copy_source(const fs::path& model) {
  OwnedFd fd(::open(model.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_with(system_error_text(), "opening " + model.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_with(system_error_text(), "reading " + model.string());
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t head = std::min(size, kSampledEnd);
  const size_t tail = std::min(size - head, kSampledEnd);
  std::vector<uint8_t> sample(head + tail);
  MORVEL_TRY_VOID(read_at(fd.get(), std::span(sample).first(head), 0), "reading " + model.string());
  MORVEL_TRY_VOID(read_at(fd.get(), std::span(sample).last(tail), static_cast<off_t>(size - tail)),
                  "reading " + model.string());
  auto ns = [](const struct timespec& t) {
    return std::to_string(static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
  };
  // The file's identity and change time pin its bytes: a copy over it with
  // its old modification time carried over (cp -p, rsync -a, a restore) is
  // a new file or a write, and either moves the change time, which no call
  // sets back. The ends' digest tells releases apart at a glance.
  return "model " + model.string() + "\nsize " + std::to_string(size) + "\nmodified_ns " + ns(st.st_mtim) +
         "\nchanged_ns " + ns(st.st_ctim) + "\ndevice " + std::to_string(st.st_dev) + "\ninode " +
         std::to_string(st.st_ino) + "\nends_blake3 " + blake3_hex(sample) + "\nruntime " + onnx::runtime_version() +
         "\n";
}

fs::path optimised_copy_path(const fs::path& model, const fs::path& folder, std::string_view source) {
  const std::string digest =
      blake3_hex(std::span(reinterpret_cast<const uint8_t*>(source.data()), source.size())).substr(0, kNameDigits);
  return folder / (model.stem().string() + "-" + digest + std::string(kCopyExtension));
}

Result<onnx::Session> open_with_optimised_copy(const fs::path& model, const fs::path& folder,
                                               const onnx::SessionSettings& settings) {
  Result<std::string> source = optimised_copy_source(model);
  // A model that cannot be read is the model's own failure, in its words.
  if (!source) return onnx::Session::open(model, settings);
  const fs::path copy = optimised_copy_path(model, folder, *source);
  const fs::path record = record_of(copy);
  if (read_record(record) == *source) {
    Result<onnx::Session> in_place = onnx::Session::open_in_place(copy, settings);
    if (in_place) return in_place;
    log_event(LogLevel::Warn, "morvel_agent", "the optimised copy of a model would not load, making it again",
              {field_display("path", copy.string()), field_error("error", in_place.error())});
    std::error_code ec;
    fs::remove(record, ec);
    fs::remove(copy, ec);
  }
  Result<onnx::Session> session = onnx::Session::open(model, settings);
  if (session) start_making_copy(model, copy, std::move(*source), settings);
  return session;
}

void wait_for_optimised_copy() {
  CopyMaker& maker = copy_maker();
  std::unique_lock guard(maker.lock);
  maker.idle.wait(guard, [&] { return !maker.running; });
}

}  // namespace morvel::search
