/*
 * Builds photo-like JPEG files and an index that has walked them. make_photos renders up to eight
 * fractal bases with ImageMagick in parallel. It then writes each photo as one of the bases with
 * its own EXIF APP1 segment from exif_app1 inserted after the start-of-image marker, and deletes
 * the bases. index_of_photos sets a fixed key, opens a fresh index, registers the photos folder as
 * folder 1, walks it and returns the open connection.
 */
#include "bench/synthetic_photos.h"

#include <cstdio>
#include <fstream>
#include <string_view>

#include "core/process.h"
#include "scan/walk.h"
#include "vault/key_slots.h"

namespace morvel::bench {
namespace {

namespace fs = std::filesystem;

// The buffer is sized from file_size before the read.
std::vector<uint8_t> read_file(const fs::path& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A minimal little-endian EXIF block: Make, DateTimeOriginal (which varies
// per photo, so every file's content and hash differ).
std::vector<uint8_t> exif_app1(int n) {
  const std::string make = "Bench Camera";
  char date[20];
  // The date is 19 characters plus the NUL, filling all 20 bytes. For example, n = 61 gives
  // "2021:02:06 12:01:01".
  std::snprintf(date, sizeof date, "2021:%02d:%02d 12:%02d:%02d", 1 + n % 12, 1 + n % 28, n / 60 % 60, n % 60);
  // TIFF header: "II" for little-endian, 42, then offset 8 to IFD0.
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto u32 = [&](uint32_t v) { tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  // IFD0 at 8 has a count, two 12-byte entries and a next-IFD link, ending at 38. The Exif IFD has
  // one entry and ends at 56, where the strings begin.
  const uint32_t ifd0_end = 8 + 2 + 2 * 12 + 4, exif_end = ifd0_end + 2 + 12 + 4;
  u16(2);
  // Make is ASCII, 13 bytes with its NUL, stored at 56.
  u16(0x010F), u16(2), u32(static_cast<uint32_t>(make.size() + 1)), u32(exif_end);
  // The Exif IFD pointer (type LONG) points to 38.
  u16(0x8769), u16(4), u32(1), u32(ifd0_end);
  u32(0);
  u16(1);
  // DateTimeOriginal is ASCII, 20 bytes, stored right after Make at 69.
  u16(0x9003), u16(2), u32(20), u32(exif_end + static_cast<uint32_t>(make.size() + 1));
  u32(0);
  tiff.insert(tiff.end(), make.begin(), make.end());
  tiff.push_back(0);
  tiff.insert(tiff.end(), date, date + 20);
  // The big-endian JPEG length counts its own two bytes, the six-byte "Exif\0\0" and the TIFF
  // block: 89 + 8 = 97 here.
  const size_t length = tiff.size() + 8;
  std::vector<uint8_t> app1;
  app1.reserve(length + 2);
  for (uint8_t b : {uint8_t{0xFF}, uint8_t{0xE1}, uint8_t(length >> 8), uint8_t(length)}) app1.push_back(b);
  for (char c : std::string_view("Exif\0\0", 6)) app1.push_back(static_cast<uint8_t>(c));
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  return app1;
}

}  // namespace

// A few photo-like bases from ImageMagick (fractal noise: busy, like real
// photos, for the entropy decoder), then one file per photo, each with its
// own EXIF block.
Result<std::vector<fs::path>> make_photos(const fs::path& folder, int photos, const std::string& size) {
  fs::create_directories(folder);
  // At most eight bases are rendered, all at once; photos reuse them in turn (n % bases).
  const int bases = std::min(photos, 8);
  std::vector<Process> running;
  for (int b = 0; b < bases; ++b) {
    SpawnOptions o;
    o.argv = {"/usr/bin/convert", "-seed", std::to_string(b + 1), "-size", size, "plasma:",
              "-blur", "0x1", "-quality", "90", (folder / ("base-" + std::to_string(b) + ".jpg")).string()};
    o.stdout_mode = Stdio::Null;
    MORVEL_TRY(Process p, Process::spawn(o));
    running.push_back(std::move(p));
  }
  for (auto& p : running)
    if (!p.wait().success()) return fail("convert failed");
  std::vector<fs::path> files;
  for (int n = 0; n < photos; ++n) {
    const auto base = read_file(folder / ("base-" + std::to_string(n % bases) + ".jpg"));
    // The base's first two bytes are the start-of-image marker; the APP1 goes right after them,
    // before the rest of the base.
    std::vector<uint8_t> photo(base.begin(), base.begin() + 2);
    const auto app1 = exif_app1(n);
    photo.insert(photo.end(), app1.begin(), app1.end());
    photo.insert(photo.end(), base.begin() + 2, base.end());
    files.push_back(folder / "photos" / ("IMG_" + std::to_string(1000 + n) + ".jpg"));
    fs::create_directories(files.back().parent_path());
    write_file(files.back(), photo);
  }
  for (int b = 0; b < bases; ++b) fs::remove(folder / ("base-" + std::to_string(b) + ".jpg"));
  return files;
}

Result<db::Connection> index_of_photos(const fs::path& index, const fs::path& photos) {
  vault::Key32 key;
  // A fixed byte pattern, set as both the index and the thumbnail key before the index is opened.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
  vault::set_index_key(key);
  vault::set_thumbnail_key(key);
  MORVEL_TRY(db::Connection conn, db::open_index(index));
  MORVEL_TRY_VOID(db::keep_pages_cached(conn));
  // The folder row with id 1 is inserted before walk_folder is asked to walk folder 1.
  MORVEL_TRY_VOID(conn.execute("INSERT INTO folder (id, path, added_at) VALUES (1, ?1, 0)",
                               std::vector<db::SqlValue>{photos.string()}));
  scan::Report walked;
  MORVEL_TRY_VOID(scan::walk_folder(conn, 1, 1, photos, walked));
  return conn;
}

}  // namespace morvel::bench
