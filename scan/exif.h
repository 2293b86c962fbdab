// A bounded reader of EXIF: finds the TIFF-structured block in a JPEG (APP1
// "Exif\0\0"), TIFF, PNG (eXIf), WebP ("EXIF") or HEIF (the "Exif" item of
// the meta box) file in memory, and reads the fields of the primary image's
// three directories: IFD0, the Exif IFD and the GPS IFD. Only those three
// are visited, each once; every offset and count is checked against the
// block, so a damaged or hostile block leaves fields absent and never reads
// outside it.
//
//   if (auto exif = read_exif(bytes)) auto make = exif->ascii(kMake);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morvel::scan {

enum class ExifIfd : uint8_t { Primary, Exif, Gps };

struct ExifTag {
  ExifIfd ifd;
  uint16_t number;
  auto operator<=>(const ExifTag&) const = default;
};

inline constexpr ExifTag kMake{ExifIfd::Primary, 0x010F};
inline constexpr ExifTag kModel{ExifIfd::Primary, 0x0110};
inline constexpr ExifTag kOrientation{ExifIfd::Primary, 0x0112};
inline constexpr ExifTag kDateTime{ExifIfd::Primary, 0x0132};
inline constexpr ExifTag kPixelXDimension{ExifIfd::Exif, 0xA002};
inline constexpr ExifTag kPixelYDimension{ExifIfd::Exif, 0xA003};
inline constexpr ExifTag kDateTimeOriginal{ExifIfd::Exif, 0x9003};
inline constexpr ExifTag kDateTimeDigitized{ExifIfd::Exif, 0x9004};
inline constexpr ExifTag kOffsetTime{ExifIfd::Exif, 0x9010};
inline constexpr ExifTag kOffsetTimeOriginal{ExifIfd::Exif, 0x9011};
inline constexpr ExifTag kGpsLatitudeRef{ExifIfd::Gps, 0x0001};
inline constexpr ExifTag kGpsLatitude{ExifIfd::Gps, 0x0002};
inline constexpr ExifTag kGpsLongitudeRef{ExifIfd::Gps, 0x0003};
inline constexpr ExifTag kGpsLongitude{ExifIfd::Gps, 0x0004};

// TIFF field types.
enum ExifType : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSignedRational = 10 };

// The fields of one EXIF block, values copied out of it.
class ExifData {
 public:
  struct Field {
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // count values of the type, in the block's byte order
  };

  // Parses a TIFF-structured block ("II*\0" or "MM\0*" and its IFDs);
  // nothing when its header is not one.
  static std::optional<ExifData> parse(std::span<const uint8_t> tiff);

  const Field* find(ExifTag tag) const;
  // The strings of an ASCII field (split at its NULs), as bytes.
  std::optional<std::vector<std::string>> ascii(ExifTag tag) const;
  // The first value of a byte, short or long field.
  std::optional<uint32_t> first_unsigned(ExifTag tag) const;
  // The (numerator, denominator) pairs of an unsigned-rational field.
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> unsigned_rationals(ExifTag tag) const;
  // The (numerator, denominator) pairs of a signed-rational field.
  std::optional<std::vector<std::pair<int32_t, int32_t>>> signed_rationals(ExifTag tag) const;

 private:
  // The pairs of a rational field of that type, each 32-bit half read as T.
  template <typename T>
  std::optional<std::vector<std::pair<T, T>>> rational_pairs(ExifTag tag, uint16_t type) const;
  uint32_t read32(const uint8_t* p) const;
  uint16_t read16(const uint8_t* p) const;
  bool big_endian_ = false;
  std::map<ExifTag, Field> fields_;
};

// The TIFF-structured EXIF block of a JPEG, TIFF, PNG, WebP or HEIF file,
// told by its first bytes; nothing when there is none or it cannot be found.
std::optional<std::vector<uint8_t>> find_exif_block(std::span<const uint8_t> file);

// find_exif_block and ExifData::parse.
std::optional<ExifData> read_exif(std::span<const uint8_t> file);

}  // namespace morvel::scan
