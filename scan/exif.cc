/*
 * Finds the Exif block inside a JPEG, PNG, WebP, HEIF or bare TIFF file and reads its tag
 * directories into a map of raw fields. find_exif_block chooses one container walker by the file's
 * leading bytes; each walker returns a copy of the TIFF-structured bytes, or nothing on any length
 * that does not fit. ExifData::parse then reads IFD0 and, through its pointers, the Exif and GPS
 * directories, keeping each field's type, count and value bytes. The typed accessors decode those
 * bytes on demand in the byte order the TIFF header names.
 */
#include "scan/exif.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

namespace morvel::scan {
namespace {

// No value we read is anywhere near this; larger ones (maker notes,
// previews) are not kept.
constexpr uint64_t kLargestValue = 1u << 16;
// A HEIF Exif item is gathered from its extents up to this size.
constexpr uint64_t kLargestHeifItem = 4u << 20;

// Bytes per element of a TIFF field type. An unknown type gives 0, which makes the field's size 0,
// so parse skips it.
uint64_t type_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // byte, ascii, sbyte, undefined
    case 3: case 8: return 2;                  // short, sshort
    case 4: case 9: case 11: case 13: return 4;  // long, slong, float, ifd
    case 5: case 10: case 12: return 8;        // rational, srational, double
    default: return 0;
  }
}

// Bounds-checked big-endian reading of a byte span; once a read would pass
// the end, every later read gives 0 and ok() turns false.
class Cursor {
 public:
  // An `at` past the end leaves left() at 0, so the first read fails.
  explicit Cursor(std::span<const uint8_t> bytes, size_t at = 0) : bytes_(bytes), at_(at) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  size_t left() const { return at_ <= bytes_.size() ? bytes_.size() - at_ : 0; }
  // Reads n bytes as one big-endian number, so bytes 01 02 with n = 2 give 258. With n = 0 it
  // reads nothing and gives 0 without failing, which is how iloc fields of width 0 are read.
  uint64_t be(int n) {
    if (n == 0) return 0;
    if (!ok_ || static_cast<size_t>(n) > left()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | bytes_[at_ + i];
    at_ += n;
    return v;
  }
  // Views the next four bytes without copying them, so the name is valid only while the file's
  // bytes are.
  std::string_view four_cc() {
    if (!ok_ || left() < 4) {
      ok_ = false;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(bytes_.data() + at_), 4);
    at_ += 4;
    return s;
  }
  // Skipping past the end fails the cursor and leaves its position where it was.
  void skip(uint64_t n) {
    if (n > left()) ok_ = false;
    else at_ += n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_;
  bool ok_ = true;
};

// A span too short to hold s at `at` gives false instead of reading past its end.
bool starts_with(std::span<const uint8_t> b, std::string_view s, size_t at = 0) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

std::vector<uint8_t> copy(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Walks the JPEG segments that follow the SOI marker. Each segment is FF, a marker byte and a
// big-endian length that counts its own two bytes, so a length of 2 means an empty payload. The
// first APP1 payload that begins with Exif\0\0 gives the rest of that payload, from the TIFF
// header on.
std::optional<std::vector<uint8_t>> in_jpeg(std::span<const uint8_t> b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const uint8_t marker = b[at + 1];
    // A fill byte: an FF before the real marker byte moves the walk on by one.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // the image data begins
    const size_t length = static_cast<size_t>(b[at + 2]) << 8 | b[at + 3];
    // A length below 2, or one that reaches past the file, ends the walk with nothing.
    if (length < 2 || at + 2 + length > b.size()) return std::nullopt;
    const auto payload = b.subspan(at + 4, length - 2);
    if (marker == 0xE1 && starts_with(payload, std::string_view("Exif\0\0", 6))) return copy(payload.subspan(6));
    at += 2 + length;
  }
  return std::nullopt;
}

// Each PNG chunk after the 8-byte signature is a 4-byte big-endian length, a type, the data and a
// 4-byte CRC, so a chunk with no data takes 12 bytes. The eXIf chunk's data is the TIFF block
// itself.
std::optional<std::vector<uint8_t>> in_png(std::span<const uint8_t> b) {
  Cursor c(b, 8);
  while (c.ok() && c.left() >= 12) {
    const uint64_t length = c.be(4);
    const std::string_view type = c.four_cc();
    if (length + 4 > c.left()) return std::nullopt;
    if (type == "eXIf") return copy(b.subspan(c.at(), length));
    if (type == "IEND") return std::nullopt;
    c.skip(length + 4);  // the data and its CRC
  }
  return std::nullopt;
}

// RIFF chunks follow the 12-byte RIFF header and WEBP form type; unlike the other containers,
// their lengths are little-endian.
std::optional<std::vector<uint8_t>> in_webp(std::span<const uint8_t> b) {
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view type(reinterpret_cast<const char*>(b.data() + at), 4);
    const uint64_t length = static_cast<uint64_t>(b[at + 4]) | static_cast<uint64_t>(b[at + 5]) << 8 |
                            static_cast<uint64_t>(b[at + 6]) << 16 | static_cast<uint64_t>(b[at + 7]) << 24;
    // The loop condition keeps at + 8 within the file, so this subtraction cannot wrap.
    if (length > b.size() - at - 8) return std::nullopt;
    auto data = b.subspan(at + 8, length);
    if (type == "EXIF") {
      // Some writers keep JPEG's "Exif\0\0" in front of the TIFF header.
      if (starts_with(data, std::string_view("Exif\0\0", 6))) data = data.subspan(6);
      return copy(data);
    }
    // RIFF pads an odd-length chunk with one byte, so a 5-byte chunk moves the walk on by 8 + 5 +
    // 1 = 14.
    at += 8 + length + (length & 1);
  }
  return std::nullopt;
}

// ---- HEIF: meta → iinf (the "Exif" item's id) → iloc (its extents) ----

struct Box {
  std::string_view type;
  size_t body = 0;  // where its content begins
  size_t end = 0;   // one past its last byte
};

// The boxes laid one after another in [from, to).
std::vector<Box> boxes_in(std::span<const uint8_t> b, size_t from, size_t to) {
  std::vector<Box> boxes;
  size_t at = from;
  while (at + 8 <= to && boxes.size() < 4096) {
    Cursor c(b.first(to), at);
    // A size of 1 means a 64-bit size follows the type, which makes the header 16 bytes long; a
    // size of 0 means the box runs to the end of the range.
    uint64_t size = c.be(4);
    const std::string_view type = c.four_cc();
    if (size == 1) size = c.be(8);
    else if (size == 0) size = to - at;
    // A box must cover at least its own header and fit inside the range. The first box that does
    // not ends the list, and the boxes before it are kept; the list also stops at 4096 boxes.
    if (!c.ok() || size < c.at() - at || size > to - at) break;
    boxes.push_back({type, c.at(), at + static_cast<size_t>(size)});
    at += static_cast<size_t>(size);
  }
  return boxes;
}

// Searches the parent's content after skip bytes; callers pass 4 to step over the version and
// flags that open a full box such as meta.
std::optional<Box> child(std::span<const uint8_t> b, const Box& parent, size_t skip, std::string_view type) {
  if (parent.body + skip > parent.end) return std::nullopt;
  for (const Box& box : boxes_in(b, parent.body + skip, parent.end))
    if (box.type == type) return box;
  return std::nullopt;
}

// iinf's entry count is 16-bit in version 0 and 32-bit otherwise. Only infe versions 2 and above
// carry an item type: version 2 has a 16-bit item id and later versions a 32-bit one.
std::optional<uint64_t> exif_item_id(std::span<const uint8_t> b, const Box& iinf) {
  Cursor c(b.first(iinf.end), iinf.body);
  const uint64_t version = c.be(1);
  c.skip(3);
  c.be(version == 0 ? 2 : 4);  // the entry count; the entries are read as boxes
  if (!c.ok()) return std::nullopt;
  for (const Box& infe : boxes_in(b, c.at(), iinf.end)) {
    if (infe.type != "infe") continue;
    Cursor e(b.first(infe.end), infe.body);
    const uint64_t v = e.be(1);
    e.skip(3);
    if (v < 2) continue;
    const uint64_t id = e.be(v == 2 ? 2 : 4);
    e.be(2);  // protection index
    // The first infe whose type is Exif wins; ok() rejects a name read from a box too short to
    // hold it.
    if (e.four_cc() == "Exif" && e.ok()) return id;
  }
  return std::nullopt;
}

// The widths of offset, length, base offset and, in versions 1 and 2, extent index come from two
// nibble-packed bytes; 0x44, for example, makes offsets and lengths 4 bytes each.
std::optional<std::vector<uint8_t>> item_data(std::span<const uint8_t> b, const Box& meta, const Box& iloc,
                                              uint64_t item) {
  Cursor c(b.first(iloc.end), iloc.body);
  const uint64_t version = c.be(1);
  c.skip(3);
  const uint64_t sizes = c.be(1), more = c.be(1);
  const int offset_size = static_cast<int>(sizes >> 4), length_size = static_cast<int>(sizes & 15);
  const int base_size = static_cast<int>(more >> 4);
  const int index_size = version == 1 || version == 2 ? static_cast<int>(more & 15) : 0;
  // Any width other than 0, 4 or 8 makes the whole iloc unreadable.
  for (int s : {offset_size, length_size, base_size, index_size})
    if (s != 0 && s != 4 && s != 8) return std::nullopt;
  const uint64_t items = c.be(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < items && c.ok(); ++i) {
    const uint64_t id = c.be(version < 2 ? 2 : 4);
    // The construction method is the low 4 bits of a 16-bit field. Version 0 has no such field,
    // which means method 0: offsets into the file.
    const uint64_t method = version == 1 || version == 2 ? c.be(2) & 15 : 0;
    c.be(2);  // data reference index
    const uint64_t base = c.be(base_size);
    const uint64_t extents = c.be(2);
    std::vector<uint8_t> data;
    // Extents of other items and of unusable methods are still read, so that the cursor stays on
    // the entry boundaries.
    bool usable = method == 0 || method == 1;
    // Offsets of method 1 lie in the meta box's idat.
    std::span<const uint8_t> space = b;
    if (method == 1) {
      auto idat = child(b, meta, 4, "idat");
      if (!idat) usable = false;
      else space = b.subspan(idat->body, idat->end - idat->body);
    }
    for (uint64_t e = 0; e < extents && c.ok(); ++e) {
      c.be(index_size);
      const uint64_t offset = c.be(offset_size), length = c.be(length_size);
      if (id != item || !usable) continue;
      // An item's extents are joined in order; start < base catches a sum that wrapped around.
      const uint64_t start = base + offset;
      if (start < base || start > space.size()) return std::nullopt;
      // A length of 0 means the extent runs to the end of its space.
      const uint64_t take = length == 0 ? space.size() - start : length;
      if (take > space.size() - start || data.size() + take > kLargestHeifItem) return std::nullopt;
      data.insert(data.end(), space.begin() + static_cast<ptrdiff_t>(start),
                  space.begin() + static_cast<ptrdiff_t>(start + take));
    }
    // The first entry with the wanted id decides the answer, even when its method is unusable.
    if (id == item) return usable && c.ok() ? std::optional(std::move(data)) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> in_heif(std::span<const uint8_t> b) {
  std::optional<Box> meta;
  // Only top-level boxes are searched, and the last meta among them is the one used.
  for (const Box& box : boxes_in(b, 0, b.size()))
    if (box.type == "meta") meta = box;
  if (!meta) return std::nullopt;
  auto iinf = child(b, *meta, 4, "iinf");
  auto iloc = child(b, *meta, 4, "iloc");
  if (!iinf || !iloc) return std::nullopt;
  auto id = exif_item_id(b, *iinf);
  if (!id) return std::nullopt;
  auto data = item_data(b, *meta, *iloc, *id);
  if (!data) return std::nullopt;
  // The item begins with the offset of the TIFF header past these 4 bytes.
  Cursor c(*data);
  // A big-endian offset counted from after these 4 bytes, so an offset of 6 skips 10 bytes in all.
  const uint64_t skip = c.be(4);
  if (!c.ok() || skip > data->size() - 4) return std::nullopt;
  return std::vector<uint8_t>(data->begin() + 4 + static_cast<ptrdiff_t>(skip), data->end());
}

}  // namespace

// A file that begins with a TIFF header is itself the Exif block and is copied whole. HEIF is
// recognised by ftyp at offset 4, the type of the file's first box.
std::optional<std::vector<uint8_t>> find_exif_block(std::span<const uint8_t> b) {
  if (starts_with(b, "\xFF\xD8")) return in_jpeg(b);
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4))) return copy(b);
  if (starts_with(b, "\x89PNG\r\n\x1A\n")) return in_png(b);
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return in_webp(b);
  if (starts_with(b, "ftyp", 4)) return in_heif(b);
  return std::nullopt;
}

std::optional<ExifData> read_exif(std::span<const uint8_t> file) {
  auto block = find_exif_block(file);
  if (!block) return std::nullopt;
  return ExifData::parse(*block);
}

// big_endian_ is set by parse from the MM or II that the TIFF header begins with.
uint32_t ExifData::read32(const uint8_t* p) const {
  return big_endian_ ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                     : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

uint16_t ExifData::read16(const uint8_t* p) const {
  return static_cast<uint16_t>(big_endian_ ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

// The first 8 bytes hold the byte-order mark, the number 42 and the offset of IFD0; a block
// shorter than that has nothing to read.
std::optional<ExifData> ExifData::parse(std::span<const uint8_t> tiff) {
  ExifData exif;
  if (tiff.size() < 8) return std::nullopt;
  if (starts_with(tiff, std::string_view("MM\0*", 4))) exif.big_endian_ = true;
  else if (!starts_with(tiff, std::string_view("II*\0", 4))) return std::nullopt;

  // Reads one directory's fields; gives the offsets of the Exif and GPS
  // directories when they are IFD0's pointers.
  auto read_ifd = [&](ExifIfd ifd, uint64_t offset, uint64_t* exif_at, uint64_t* gps_at) {
    // A directory is a 2-byte entry count followed by 12-byte entries; a directory whose entries
    // would pass the end is skipped whole.
    if (offset > tiff.size() || tiff.size() - offset < 2) return;
    const uint64_t entries = exif.read16(tiff.data() + offset);
    if (entries * 12 > tiff.size() - offset - 2) return;  // a directory that does not fit is not read
    for (uint64_t i = 0; i < entries; ++i) {
      const uint8_t* e = tiff.data() + offset + 2 + i * 12;
      const uint16_t tag = exif.read16(e), type = exif.read16(e + 2);
      const uint32_t count = exif.read32(e + 4);
      // In IFD0, tags 0x8769 and 0x8825 point to the Exif and GPS directories. A pointer typed
      // long or IFD is taken, and the last such entry wins.
      if (ifd == ExifIfd::Primary && (tag == 0x8769 || tag == 0x8825) && (type == kLong || type == 13) && count >= 1)
        *(tag == 0x8769 ? exif_at : gps_at) = exif.read32(e + 8);
      const uint64_t size = type_size(type) * count;
      if (size == 0 || size > kLargestValue) continue;
      const uint8_t* value = e + 8;
      // A value of up to 4 bytes sits in the entry itself; a larger one lies at the offset the
      // entry holds, counted from the TIFF header. A value outside the block drops only that
      // field.
      if (size > 4) {
        const uint64_t at = exif.read32(e + 8);
        if (at > tiff.size() || size > tiff.size() - at) continue;
        value = tiff.data() + at;
      }
      // try_emplace keeps the first of two entries that share a tag in one directory.
      exif.fields_.try_emplace(ExifTag{ifd, tag}, Field{type, count, std::vector<uint8_t>(value, value + size)});
    }
  };

  const uint64_t ifd0 = exif.read32(tiff.data() + 4);
  uint64_t exif_at = 0, gps_at = 0;
  read_ifd(ExifIfd::Primary, ifd0, &exif_at, &gps_at);
  // Each directory once: a pointer back to one already read is a loop.
  std::set<uint64_t> visited = {ifd0};
  uint64_t unused = 0;
  // A pointer left at 0 means IFD0 had no such tag.
  if (exif_at != 0 && visited.insert(exif_at).second) read_ifd(ExifIfd::Exif, exif_at, &unused, &unused);
  if (gps_at != 0 && visited.insert(gps_at).second) read_ifd(ExifIfd::Gps, gps_at, &unused, &unused);
  return exif;
}

const ExifData::Field* ExifData::find(ExifTag tag) const {
  auto it = fields_.find(tag);
  return it == fields_.end() ? nullptr : &it->second;
}

// Splits the ASCII value at each NUL, so the bytes a b 0 0 c give "ab", "" and "c": the empty
// string between two NULs is kept.
std::optional<std::vector<std::string>> ExifData::ascii(ExifTag tag) const {
  const Field* f = find(tag);
  if (!f || f->type != kAscii) return std::nullopt;
  std::vector<std::string> strings;
  std::string current;
  for (uint8_t byte : f->value) {
    if (byte == 0) {
      strings.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(byte));
    }
  }
  // A final NUL ends the last string rather than opening an empty one.
  if (!current.empty()) strings.push_back(std::move(current));
  return strings;
}

// Only the byte, short and long types give a number. A stored field with a count of at least 1
// holds at least one element of its type.
std::optional<uint32_t> ExifData::first_unsigned(ExifTag tag) const {
  const Field* f = find(tag);
  if (!f || f->count == 0) return std::nullopt;
  switch (f->type) {
    case kByte: return f->value[0];
    case kShort: return read16(f->value.data());
    case kLong: return read32(f->value.data());
    default: return std::nullopt;
  }
}

template <typename T>
std::optional<std::vector<std::pair<T, T>>> ExifData::rational_pairs(ExifTag tag, uint16_t type) const {
  const Field* f = find(tag);
  if (!f || f->type != type) return std::nullopt;
  std::vector<std::pair<T, T>> values;
  // Each rational is two 32-bit numbers, numerator and then denominator, 8 bytes per pair; for
  // signed rationals the same bits are cast to int32_t.
  for (uint32_t i = 0; i < f->count; ++i)
    values.emplace_back(static_cast<T>(read32(f->value.data() + i * 8)),
                        static_cast<T>(read32(f->value.data() + i * 8 + 4)));
  return values;
}

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> ExifData::unsigned_rationals(ExifTag tag) const {
  return rational_pairs<uint32_t>(tag, kRational);
}

std::optional<std::vector<std::pair<int32_t, int32_t>>> ExifData::signed_rationals(ExifTag tag) const {
  return rational_pairs<int32_t>(tag, kSignedRational);
}

}  // namespace morvel::scan
