// Capture metadata: what a photo says about itself (when it was taken and
// in which time zone, with which camera, where, how it is turned, how large
// it is), read from its EXIF. Reading never fails: whatever cannot be read
// is absent, and the capture time falls back to the file's modification
// time, saying so.
//
//   CaptureMetadata m = read_capture_metadata(path, bytes, row.mtime_ns);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scan/exif.h"

namespace morvel::scan {

enum class CaptureSource { Exif, Mtime };
// "exif" or "mtime", as the index stores it.
std::string_view capture_source_name(CaptureSource source);

struct CaptureMetadata {
  // Seconds since 1970 of the wall-clock reading taken as UTC (EXIF dates
  // carry no zone), or of the file's modification time.
  int64_t captured_at = 0;
  CaptureSource captured_source = CaptureSource::Mtime;
  std::optional<int32_t> captured_offset_min;  // east positive
  std::optional<uint32_t> width;               // as stored, before orientation
  std::optional<uint32_t> height;
  std::optional<uint32_t> orientation;  // as found; values outside 1..8 are kept
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<double> gps_lat;  // degrees, south negative
  std::optional<double> gps_lon;  // degrees, west negative
};

// Reads the photo's metadata from its bytes (the whole file, already read);
// the path serves only its extension, which alone chooses the header the
// dimensions are read from.
CaptureMetadata read_capture_metadata(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                      int64_t mtime_ns);
// The same, reading the file itself; a file that cannot be read has only
// its modification time.
CaptureMetadata read_capture_metadata(const std::filesystem::path& path, int64_t mtime_ns);

// An ASCII field as text: its strings, non-UTF-8 bytes as U+FFFD, joined by
// single spaces and trimmed; absent when missing, of another type or empty.
std::optional<std::string> exif_text(const ExifData& exif, ExifTag tag);

// Degrees from three rationals, unsigned or (none of them negative) signed,
// negated by an "S" or "W" reference. Absent when not finite, exactly 0,
// or beyond ±90 for a latitude and ±180 for a longitude.
std::optional<double> gps_coordinate(const ExifData& exif, ExifTag value, ExifTag reference);

// "YYYY:MM:DD HH:MM:SS" or "YYYY-MM-DD HH:MM:SS", the whole text, a real
// calendar date, as seconds since 1970 read as UTC.
std::optional<int64_t> parse_exif_date(std::string_view text);

// "Z", or "+HH:MM" / "-HH:MM" (characters after the sixth ignored), as
// minutes east of UTC; hours at most 14, minutes at most 59.
std::optional<int32_t> parse_exif_offset(std::string_view text);

}  // namespace morvel::scan
