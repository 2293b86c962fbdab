// An EXIF writer for tests: TIFF-structured blocks with chosen fields, and
// the five containers that carry them (JPEG APP1, TIFF, PNG eXIf, WebP
// EXIF, HEIF Exif item).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "scan/exif.h"
#include "scan/testing/images.h"

namespace morvel::scan::testing {

struct TestField {
  ExifTag tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> value;  // little-endian unless the block is big-endian (see tiff_block)
  uint32_t value_offset = 0;   // nonzero: written as the offset instead of the value (a bad pointer)
};

inline TestField ascii(ExifTag tag, const std::string& text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  return {tag, kAscii, static_cast<uint32_t>(v.size()), v};
}
inline TestField short_field(ExifTag tag, uint16_t value) {
  return {tag, kShort, 1, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}};
}
inline TestField long_field(ExifTag tag, uint32_t value) {
  std::vector<uint8_t> v;
  put_le32(v, value);
  return {tag, kLong, 1, v};
}
inline TestField rationals(ExifTag tag, std::vector<std::pair<uint32_t, uint32_t>> values) {
  std::vector<uint8_t> v;
  for (auto [n, d] : values) {
    put_le32(v, n);
    put_le32(v, d);
  }
  return {tag, kRational, static_cast<uint32_t>(values.size()), v};
}
// TIFF type 10, as some phones write their GPS position.
inline TestField signed_rationals(ExifTag tag, std::vector<std::pair<int32_t, int32_t>> values) {
  std::vector<std::pair<uint32_t, uint32_t>> bits;
  for (auto [n, d] : values) bits.emplace_back(static_cast<uint32_t>(n), static_cast<uint32_t>(d));
  TestField field = rationals(tag, std::move(bits));
  field.type = kSignedRational;
  return field;
}

// A little-endian TIFF block: header, IFD0 (with pointers to the Exif and
// GPS IFDs when they have fields), the Exif IFD, the GPS IFD, then the
// values that do not fit in four bytes. `big_endian` writes "MM" and swaps
// every number (values are swapped by their type's size).
inline std::vector<uint8_t> tiff_block(std::vector<TestField> fields, bool big_endian = false) {
  std::map<ExifIfd, std::vector<TestField>> by_ifd;
  for (auto& f : fields) by_ifd[f.tag.ifd].push_back(f);
  if (by_ifd.contains(ExifIfd::Exif)) by_ifd[ExifIfd::Primary].push_back(long_field({ExifIfd::Primary, 0x8769}, 0));
  if (by_ifd.contains(ExifIfd::Gps)) by_ifd[ExifIfd::Primary].push_back(long_field({ExifIfd::Primary, 0x8825}, 0));
  for (auto& [ifd, list] : by_ifd)
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.tag.number < b.tag.number; });

  std::map<ExifIfd, uint32_t> ifd_at;
  uint32_t at = 8;
  for (auto& [ifd, list] : by_ifd) {
    ifd_at[ifd] = at;
    at += 2 + 12 * static_cast<uint32_t>(list.size()) + 4;
  }
  uint32_t data_at = at;

  auto u16 = [&](std::vector<uint8_t>& out, uint16_t v) {
    if (big_endian) put_be16(out, v);
    else out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  };
  auto u32 = [&](std::vector<uint8_t>& out, uint32_t v) {
    if (big_endian) put_be32(out, v);
    else put_le32(out, v);
  };
  auto swapped = [&](const TestField& f) {
    std::vector<uint8_t> v = f.value;
    size_t unit = 1;
    if (f.type == kShort) unit = 2;
    if (f.type == kLong || f.type == kRational || f.type == kSignedRational) unit = 4;
    if (big_endian && unit > 1)
      for (size_t i = 0; i + unit <= v.size(); i += unit) std::reverse(v.begin() + i, v.begin() + i + unit);
    return v;
  };

  std::vector<uint8_t> out;
  append(out, big_endian ? std::string_view("MM\0*", 4) : std::string_view("II*\0", 4));
  u32(out, 8);
  std::vector<uint8_t> data;
  for (auto& [ifd, list] : by_ifd) {
    u16(out, static_cast<uint16_t>(list.size()));
    for (auto& f : list) {
      u16(out, f.tag.number);
      u16(out, f.type);
      u32(out, f.count);
      if (f.tag.ifd == ExifIfd::Primary && (f.tag.number == 0x8769 || f.tag.number == 0x8825)) {
        u32(out, ifd_at[f.tag.number == 0x8769 ? ExifIfd::Exif : ExifIfd::Gps]);
      } else if (f.value_offset != 0) {
        u32(out, f.value_offset);
      } else if (f.value.size() <= 4) {
        auto v = swapped(f);
        v.resize(4, 0);
        append(out, v);
      } else {
        u32(out, data_at + static_cast<uint32_t>(data.size()));
        append(data, swapped(f));
        if (data.size() % 2) data.push_back(0);
      }
    }
    u32(out, 0);
  }
  append(out, data);
  return out;
}

inline std::vector<uint8_t> jpeg_with_exif(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& tiff) {
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE1});
  put_be16(out, static_cast<uint16_t>(tiff.size() + 8));
  append(out, std::string_view("Exif\0\0", 6));
  append(out, tiff);
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

inline std::vector<uint8_t> png_with_exif(const std::vector<uint8_t>& png, const std::vector<uint8_t>& tiff) {
  const size_t after_ihdr = 8 + 25;
  std::vector<uint8_t> out(png.begin(), png.begin() + after_ihdr);
  append(out, png_chunk("eXIf", tiff));
  out.insert(out.end(), png.begin() + after_ihdr, png.end());
  return out;
}

// An extended WebP: VP8X (with the EXIF flag) + the image's own chunk + EXIF.
inline std::vector<uint8_t> webp_with_exif(const std::vector<uint8_t>& simple_webp, uint32_t width, uint32_t height,
                                           const std::vector<uint8_t>& tiff) {
  std::vector<uint8_t> body;
  append(body, "WEBP");
  append(body, "VP8X");
  put_le32(body, 10);
  body.insert(body.end(), {0x08, 0, 0, 0});
  for (uint32_t v : {width - 1, height - 1})
    body.insert(body.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)});
  body.insert(body.end(), simple_webp.begin() + 12, simple_webp.end());
  append(body, "EXIF");
  put_le32(body, static_cast<uint32_t>(tiff.size()));
  append(body, tiff);
  if (tiff.size() % 2) body.push_back(0);
  std::vector<uint8_t> out;
  append(out, "RIFF");
  put_le32(out, static_cast<uint32_t>(body.size()));
  append(out, body);
  return out;
}

inline std::vector<uint8_t> box(std::string_view type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  put_be32(out, static_cast<uint32_t>(body.size() + 8));
  append(out, type);
  append(out, body);
  return out;
}

// A HEIF file with no image but an Exif item: ftyp, meta (hdlr, iinf, iloc)
// and mdat holding the item, which starts with the 4-byte offset to its
// TIFF header past the "Exif\0\0" that follows.
inline std::vector<uint8_t> heif_with_exif(const std::vector<uint8_t>& tiff) {
  std::vector<uint8_t> ftyp_body;
  append(ftyp_body, std::string_view("heic\0\0\0\0mif1heic", 16));
  const auto ftyp = box("ftyp", ftyp_body);

  std::vector<uint8_t> hdlr_body(8, 0);
  append(hdlr_body, "pict");
  hdlr_body.resize(hdlr_body.size() + 13, 0);
  std::vector<uint8_t> infe_body = {2, 0, 0, 0};
  put_be16(infe_body, 1);  // item id
  put_be16(infe_body, 0);  // protection
  append(infe_body, "Exif");
  infe_body.push_back(0);  // empty name
  std::vector<uint8_t> iinf_body = {0, 0, 0, 0};
  put_be16(iinf_body, 1);
  append(iinf_body, box("infe", infe_body));

  std::vector<uint8_t> item = {0, 0, 0, 6};
  append(item, std::string_view("Exif\0\0", 6));
  append(item, tiff);

  auto iloc_for = [&](uint32_t offset) {
    std::vector<uint8_t> b = {0, 0, 0, 0, 0x44, 0x00};
    put_be16(b, 1);  // items
    put_be16(b, 1);  // item id
    put_be16(b, 0);  // data reference
    put_be16(b, 1);  // extents
    put_be32(b, offset);
    put_be32(b, static_cast<uint32_t>(item.size()));
    return box("iloc", b);
  };
  auto meta_for = [&](uint32_t offset) {
    std::vector<uint8_t> b = {0, 0, 0, 0};
    append(b, box("hdlr", hdlr_body));
    append(b, box("iinf", iinf_body));
    append(b, iloc_for(offset));
    return box("meta", b);
  };
  const uint32_t item_at = static_cast<uint32_t>(ftyp.size() + meta_for(0).size() + 8);
  std::vector<uint8_t> out = ftyp;
  append(out, meta_for(item_at));
  append(out, box("mdat", item));
  return out;
}

}  // namespace morvel::scan::testing
