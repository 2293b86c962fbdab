#include "scan/metadata.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/utf8.h"
#include "scan/decode_budget.h"
#include "scan/image_formats.h"
#include "scan/photo_file.h"

namespace morvel::scan {
namespace {

// Metadata sits near the start of every container; a larger file is read
// only this far for it.
constexpr uint64_t kLargestRead = 256u << 20;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Exactly `digits` ASCII digits at `at`.
std::optional<unsigned> digits_at(std::string_view s, size_t at, size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::optional<int64_t> parse_with(std::string_view s, char date_separator) {
  // YYYY?MM?DD HH:MM:SS, 19 characters.
  if (s.size() != 19 || s[4] != date_separator || s[7] != date_separator || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  auto y = digits_at(s, 0, 4), mo = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
  auto h = digits_at(s, 11, 2), mi = digits_at(s, 14, 2), se = digits_at(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *se > 59)
    return std::nullopt;
  return days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se;
}

// A signed decimal integer filling the whole text, as a standard integer
// parse reads it (a leading "+" or "-" allowed).
std::optional<int> whole_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The byte length of the first n UTF-8 characters, or nothing when shorter.
std::optional<size_t> chars_prefix(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (at >= s.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return at <= s.size() ? std::optional(at) : std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> header_size(const std::filesystem::path& path,
                                                         std::span<const uint8_t> bytes) {
  const auto format = format_from_extension(path);
  if (!format) return std::nullopt;
  auto header = read_image_header(*format, bytes);
  if (!header) return std::nullopt;
  return std::pair{header->width, header->height};
}

// The first three rationals of a GPS position field, each as its quotient.
// The standard asks for unsigned rationals, but some phones write signed
// ones; those count only when no part is negative, since the hemisphere is
// the reference tag's to say.
std::optional<std::array<double, 3>> degrees_minutes_seconds(const ExifData& exif, ExifTag tag) {
  auto quotients = [](const auto& pairs) -> std::optional<std::array<double, 3>> {
    if (pairs.size() < 3) return std::nullopt;
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) out[i] = static_cast<double>(pairs[i].first) / static_cast<double>(pairs[i].second);
    return out;
  };
  if (auto pairs = exif.unsigned_rationals(tag)) return quotients(*pairs);
  auto pairs = exif.signed_rationals(tag);
  if (!pairs) return std::nullopt;
  auto parts = quotients(*pairs);
  if (parts && std::any_of(parts->begin(), parts->end(), [](double part) { return part < 0; })) return std::nullopt;
  return parts;
}

}  // namespace

std::string_view capture_source_name(CaptureSource source) {
  return source == CaptureSource::Exif ? "exif" : "mtime";
}

std::optional<int64_t> parse_exif_date(std::string_view text) {
  if (auto t = parse_with(text, ':')) return t;
  return parse_with(text, '-');
}

std::optional<int32_t> parse_exif_offset(std::string_view text) {
  if (text == "Z" || text == "z") return 0;
  const auto six = chars_prefix(text, 6);
  if (!six || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  // Character positions 1-2, 3 and 4-5, each of one byte when the text is
  // a real offset; anything wider makes the fields fail to read.
  const auto hours_end = chars_prefix(text, 3), colon_end = chars_prefix(text, 4);
  if (!hours_end || !colon_end || text.substr(*hours_end, *colon_end - *hours_end) != ":") return std::nullopt;
  auto hours = whole_int(text.substr(1, *hours_end - 1));
  auto minutes = whole_int(text.substr(*colon_end, *six - *colon_end));
  if (!hours || !minutes || *hours > 14 || *minutes > 59) return std::nullopt;
  const int32_t offset = *hours * 60 + *minutes;
  return text[0] == '-' ? -offset : offset;
}

std::optional<std::string> exif_text(const ExifData& exif, ExifTag tag) {
  auto strings = exif.ascii(tag);
  if (!strings) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < strings->size(); ++i) {
    if (i > 0) joined += ' ';
    joined += utf8_lossy((*strings)[i]);
  }
  std::string trimmed(trim_unicode_space(joined));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<double> gps_coordinate(const ExifData& exif, ExifTag value, ExifTag reference) {
  auto parts = degrees_minutes_seconds(exif, value);
  if (!parts) return std::nullopt;
  double degrees = (*parts)[0] + (*parts)[1] / 60.0 + (*parts)[2] / 3600.0;
  if (!std::isfinite(degrees)) return std::nullopt;
  if (auto ref = exif_text(exif, reference)) {
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>((*ref)[0])));
    if (first == 'S' || first == 'W') degrees = -degrees;
  }
  // A latitude past a pole is no place on Earth.
  const double limit = value.number == kGpsLatitude.number && value.ifd == ExifIfd::Gps ? 90.0 : 180.0;
  if (degrees == 0.0 || std::fabs(degrees) > limit) return std::nullopt;
  return degrees;
}

CaptureMetadata read_capture_metadata(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                      int64_t mtime_ns) {
  CaptureMetadata m;
  std::optional<int64_t> exif_date;
  std::optional<uint32_t> exif_width, exif_height;
  if (auto exif = read_exif(bytes)) {
    m.camera_make = exif_text(*exif, kMake);
    m.camera_model = exif_text(*exif, kModel);
    m.orientation = exif->first_unsigned(kOrientation);
    exif_width = exif->first_unsigned(kPixelXDimension);
    exif_height = exif->first_unsigned(kPixelYDimension);
    // The first date present is the only one tried.
    for (ExifTag tag : {kDateTimeOriginal, kDateTimeDigitized, kDateTime}) {
      if (auto text = exif_text(*exif, tag)) {
        if (auto t = parse_exif_date(*text); t && *t >= 1) exif_date = t;
        break;
      }
    }
    auto offset_text = exif_text(*exif, kOffsetTimeOriginal);
    if (!offset_text) offset_text = exif_text(*exif, kOffsetTime);
    if (offset_text) m.captured_offset_min = parse_exif_offset(*offset_text);
    m.gps_lat = gps_coordinate(*exif, kGpsLatitude, kGpsLatitudeRef);
    m.gps_lon = gps_coordinate(*exif, kGpsLongitude, kGpsLongitudeRef);
  }
  if (auto size = header_size(path, bytes)) {
    m.width = size->first;
    m.height = size->second;
  } else {
    m.width = exif_width;
    m.height = exif_height;
  }
  if (exif_date) {
    m.captured_at = *exif_date;
    m.captured_source = CaptureSource::Exif;
  } else {
    // Rounded down, also before 1970.
    m.captured_at = mtime_ns / 1'000'000'000 - (mtime_ns % 1'000'000'000 < 0 ? 1 : 0);
    m.captured_source = CaptureSource::Mtime;
  }
  return m;
}

CaptureMetadata read_capture_metadata(const std::filesystem::path& path, int64_t mtime_ns) {
  // Only a regular file is read, and never past the size it had: a FIFO or
  // device under the photo's name gives nothing, as a missing file does.
  std::vector<uint8_t> bytes;
  DecodeBudget::Lease lease;  // held until the bytes go, before any decode reserves
  if (auto file = open_photo_file(path)) {
    lease = decode_budget().reserve(std::min<uint64_t>(file->size, kLargestRead));
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(file->size, kLargestRead)));
    bytes.resize(read_from_start(file->fd.get(), bytes).value_or(0));
  }
  return read_capture_metadata(path, bytes, mtime_ns);
}

}  // namespace morvel::scan
