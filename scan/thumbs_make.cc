// Making thumbnails and placing them in the cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/bytes.h"
#include "core/own_files.h"
#include "core/utf8.h"
#include "scan/resize.h"
#include "scan/thumbs.h"
#include "vault/key_slots.h"
#include "vault/private_file.h"
#include "vault/seal.h"

namespace morvel::scan {
namespace {

constexpr int kQuality = 78;

// One compressor per thread, made afresh after a failure.
std::unique_ptr<void, int (*)(tjhandle)>& thread_compressor() {
  thread_local std::unique_ptr<void, int (*)(tjhandle)> handle(nullptr, tjDestroy);
  if (!handle) handle.reset(tjInitCompress());
  return handle;
}
tjhandle compressor() { return thread_compressor().get(); }

std::string shown(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Writes the bytes to a new temporary file beside `final_path`, owner-only
// and created exclusively, never through a link; gives its path. A name
// already taken (left by a crashed writer that had this process id, or put
// there by someone else) is passed over for the next number.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& final_path,
                                              std::span<const uint8_t> bytes) {
  constexpr int kNamesTried = 16;
  for (int tried = 1;; ++tried) {
    std::filesystem::path temporary = final_path;
    temporary.replace_extension("jpg." + std::to_string(::getpid()) + "-" + std::to_string(next_temporary_number()) +
                                ".part");
    auto created = vault::create_private_file(temporary);
    if (!created) {
      std::error_code ec;
      if (tried < kNamesTried && std::filesystem::exists(std::filesystem::symlink_status(temporary, ec))) continue;
      return fail_with(std::move(created.error()), "writing " + shown(temporary));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto written = write_all(created->get(), text);
    if (written && ::close(created->release()) != 0) written = fail(std::strerror(errno));
    if (!written) {
      ::unlink(temporary.c_str());  // created exclusively above: ours alone
      return fail_with(std::move(written.error()), "writing " + shown(temporary));
    }
    return temporary;
  }
}

// A prefix folder open to others is narrowed only when it is the cache's:
// one holding anything else is the person's (a month's photos in "07" of a
// cache that is their Pictures folder), which keeps its mode and gets no
// thumbnail. An empty one cannot be told apart, and has nothing to show.
Result<void> only_thumbnails_if_open(const std::filesystem::path& prefix) {
  struct stat st {};
  if (::lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) == 0700)
    return {};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
    // By name alone: what is planted under the cache's names is dealt with
    // where a thumbnail is placed.
    const std::filesystem::path relative = prefix.filename() / it->path().filename();
    if (!is_cache_file(relative) && !is_cache_temporary(relative))
      return fail(shown(prefix) + ": it holds what the thumbnail cache did not put there");
  }
  if (ec) return fail_with(vault::io_error(ec), shown(prefix));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> encode_thumbnail_jpeg(const RgbImage& pixels) {
  tjhandle tj = compressor();
  if (!tj) return fail("the JPEG encoder could not be set up");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // TurboJPEG's quality follows libjpeg's rule: 78 scales the standard
  // tables to 44 percent. No progressive flag: baseline.
  if (tjCompress2(tj, pixels.rgb.data(), static_cast<int>(pixels.width), 0, static_cast<int>(pixels.height), TJPF_RGB,
                  &jpeg, &size, TJSAMP_444, kQuality, 0) != 0) {
    std::string error = tjGetErrorStr2(tj);
    tjFree(jpeg);
    thread_compressor().reset();
    return fail(error);
  }
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}

Result<std::vector<Thumbnail>> make_thumbnails(const RgbImage& photo, std::span<const uint32_t> widths, PhotoSize full) {
  std::vector<Thumbnail> made;
  if (full.width == 0) return made;
  for (uint32_t asked : widths) {
    const uint32_t t = std::min(full.width, asked);
    if (std::any_of(made.begin(), made.end(), [&](const Thumbnail& m) { return m.width == t; })) continue;
    const uint32_t height = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(t) * full.height / full.width));
    auto resized = resize_rgb(photo, t, height, ResizeFilter::Lanczos3);
    if (!resized) return fail_with(std::move(resized.error()), "resizing to " + std::to_string(t) + "px");
    if (resized->rgb.size() != static_cast<uint64_t>(t) * height * 3) return fail("resized buffer was the wrong length");
    auto jpeg = encode_thumbnail_jpeg(*resized);
    if (!jpeg) return fail_with(std::move(jpeg.error()), "encoding " + std::to_string(t) + "px thumbnail");
    made.push_back({t, height, std::move(resized->rgb), std::move(*jpeg)});
  }
  return made;
}

Result<std::vector<Thumbnail>> make_thumbnails(const RgbImage& photo, std::span<const uint32_t> widths) {
  return make_thumbnails(photo, widths, PhotoSize{photo.width, photo.height});
}

uint32_t shown_thumbnail_width(std::optional<int64_t> width, std::optional<int64_t> height,
                               std::optional<int64_t> orientation, uint32_t asked) {
  if (!width || !height) return asked;
  const bool turned = orientation && *orientation >= 5 && *orientation <= 8;
  const int64_t shown = std::max<int64_t>(turned ? *height : *width, 1);
  return static_cast<uint32_t>(std::min<int64_t>(asked, shown));
}

std::filesystem::path thumbnail_path(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                     uint32_t width) {
  const std::string hex = hex_encode(hash);
  return cache / hex.substr(0, 2) / (hex + "-" + std::to_string(width) + ".jpg");
}

uint64_t next_temporary_number() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

Result<uint64_t> place_thumbnails(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                  std::span<const Thumbnail> thumbnails) {
  if (thumbnails.empty()) return 0;
  // Owner-only: the names are the photos' content hashes, so whoever can
  // list the cache could tell whether a photo they know is in the library.
  // A cache or prefix folder another account made or can write is no place
  // for them. Every width of a photo shares its prefix folder.
  if (auto own = own_folder(cache); !own) return fail_with(std::move(own.error()), std::string(kCacheNotOwn));
  const std::filesystem::path prefix = thumbnail_path(cache, hash, thumbnails[0].width).parent_path();
  MORVEL_TRY_VOID(only_thumbnails_if_open(prefix), std::string(kCacheNotOwn));
  MORVEL_TRY_VOID(vault::claim_private_folder(prefix), std::string(kCacheNotOwn));
  uint64_t total = 0;
  for (const Thumbnail& thumbnail : thumbnails) {
    const std::filesystem::path final_path = thumbnail_path(cache, hash, thumbnail.width);
    std::vector<uint8_t> sealed;
    std::span<const uint8_t> bytes = thumbnail.jpeg;
    if (const vault::Key32* key = vault::thumbnail_key()) {
      MORVEL_TRY(sealed, vault::seal_file(*key, thumbnail.jpeg));
      bytes = sealed;
    }
    MORVEL_TRY(const std::filesystem::path temporary, write_temporary(final_path, bytes));
    if (::rename(temporary.c_str(), final_path.c_str()) != 0)
      return fail_with(Error(std::strerror(errno)), "placing " + shown(final_path));
    total += bytes.size();
  }
  return total;
}

}  // namespace morvel::scan
