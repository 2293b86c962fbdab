#include "scan/decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "scan/decode_budget.h"
#include "scan/image_formats.h"
#include "scan/photo_file.h"

namespace morvel::scan {
namespace {

std::string shown(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// A file that cannot be opened or read, is no regular file, or is too short,
// is not HEIF.
bool file_is_heif(const std::filesystem::path& path) {
  auto file = open_photo_file(path);
  if (!file) return false;
  std::array<uint8_t, 12> head{};
  auto got = read_from_start(file->fd.get(), head);
  return got && *got == head.size() && is_heif(head);
}

Result<RgbImage> decode_heif(const std::filesystem::path& path, const HeicReserve& reserve) {
  const HeicDecoder* decoder = heic_decoder();
  if (!decoder) return fail(shown(path) + std::string(kNoHeicDecoder));
  auto image = (*decoder)(path, kHeicMaxSide, reserve);
  if (!image) return fail_with(std::move(image.error()), "decoding " + shown(path));
  if (image->width == 0 || image->height == 0) return fail(shown(path) + " decoded to an empty image");
  return image;
}

// The helper's frame is already upright, and at most 2048 pixels on its
// longer side. When it is a shrunk rendering, the longest side it reports
// gives the photo's own size (rounded, halves away from zero), which fixes
// the thumbnails' sizes as it does for a JPEG decoded at a fraction of its
// size: a portrait photo's 2048-pixel thumbnail is 2048 wide, as asked, and
// not the frame's 1536.
//
// The helper holds the whole picture while it decodes it, whatever frame
// it answers: its memory is reserved, beside the file's when `held` counts
// them, from the size the photo claims before the decode is asked for, and a
// photo past the limits is refused as a JPEG or PNG would be.
Result<DecodedPhoto> decode_heif_photo(const std::filesystem::path& path, const DecodeBudget::Lease* held) {
  DecodeBudget::Lease lease;
  const HeicReserve reserve = [&](uint32_t width, uint32_t height) -> Result<uint64_t> {
    const uint64_t pixels = uint64_t{width} * height;
    if (pixels > kMaxPhotoPixels)
      return fail("it claims " + std::to_string(width) + "x" + std::to_string(height) + ", which is not a photograph");
    const uint64_t peak = heic_decode_bytes(width, height);
    if (peak > kMaxDecoderAllocation) return fail("decoding it would take more than the limit of 2 GiB");
    lease = held ? decode_budget().reserve_more(*held, peak) : decode_budget().reserve(peak);
    return peak;
  };
  MORVEL_TRY(auto image, decode_heif(path, reserve));
  lease.keep_only(image.rgb.size());
  DecodedPhoto photo{std::move(lease), std::move(image), 0, 0};
  photo.full_width = photo.image.width;
  photo.full_height = photo.image.height;
  const uint32_t longer = std::max(photo.image.width, photo.image.height);
  if (longer > 0 && photo.image.longest && *photo.image.longest > longer) {
    const double factor = static_cast<double>(*photo.image.longest) / longer;
    // Neither side passes the longest, so both fit.
    photo.full_width = static_cast<uint32_t>(std::round(photo.image.width * factor));
    photo.full_height = static_cast<uint32_t>(std::round(photo.image.height * factor));
  }
  return photo;
}

// The whole file, for the decoders, which all read from memory, with its
// bytes reserved from the decode budget before they are allocated.
struct HeldFile {
  std::vector<uint8_t> bytes;
  DecodeBudget::Lease lease;
};

Result<HeldFile> read_photo_file(const std::filesystem::path& path) {
  MORVEL_TRY(OpenedPhoto file, open_photo_file(path), "opening " + shown(path));
  if (file.size > kMaxDecoderAllocation)
    return fail_with(Error("the file is larger than 2 GiB"), "reading dimensions of " + shown(path));
  HeldFile held;
  held.lease = decode_budget().reserve(file.size);
  held.bytes.resize(static_cast<size_t>(file.size));
  MORVEL_TRY(size_t got, read_whole_photo(file.fd.get(), held.bytes), "identifying " + shown(path));
  held.bytes.resize(got);  // a file that shrank meanwhile decodes as it now is
  return held;
}

// The M/8 the image is decoded at: a JPEG for a thumbnail's width at what
// the width needs (scale_eighths); a scalable picture far larger than
// anything made from it no larger than kLongestDecodedSide needs, or than
// the width needs; everything else whole.
uint32_t decode_eighths(ImageFormat format, const ImageHeader& header, std::optional<uint32_t> orientation,
                        std::optional<uint32_t> min_width) {
  if (!header.scalable) return 8;
  const uint32_t for_width = min_width ? scale_eighths(header.width, header.height, orientation, *min_width) : 8;
  const uint32_t longer = std::max(header.width, header.height);
  if (longer <= kLongestDecodedSide) return format == ImageFormat::Jpeg ? for_width : 8;
  uint32_t for_side = 1;
  while (for_side < 8 && scaled_side(longer, for_side) < kLongestDecodedSide) ++for_side;
  return std::min(for_width, for_side);
}

// Both passes over bytes in memory, which `held` counts: the header with its
// limits, then the decode within the budget.
Result<DecodedPhoto> decode_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                  const DecodeBudget::Lease& held, std::optional<uint32_t> orientation,
                                  std::optional<uint32_t> min_width) {
  const auto format = format_from_content(bytes).or_else([&] { return format_from_extension(path); });
  if (!format) return fail_with(Error("the image format could not be determined"), "reading dimensions of " + shown(path));
  auto header = read_image_header(*format, bytes);
  if (!header) return fail_with(std::move(header.error()), "reading dimensions of " + shown(path));
  const uint64_t pixels = static_cast<uint64_t>(header->width) * header->height;
  if (pixels > kMaxPhotoPixels)
    return fail(shown(path) + " claims " + std::to_string(header->width) + "x" + std::to_string(header->height) +
                ", which is not a photograph");

  const uint32_t eighths = decode_eighths(*format, *header, orientation, min_width);
  const uint64_t output =
      static_cast<uint64_t>(scaled_side(header->width, eighths)) * scaled_side(header->height, eighths) * 3;
  if (output > kMaxDecoderAllocation || header->working_bytes > kMaxDecoderAllocation)
    return fail_with(Error("decoding it would take more than the limit of 2 GiB"), "decoding " + shown(path));
  const uint32_t o = orientation.value_or(1);
  const uint64_t orientation_copy = o >= 2 && o <= 8 ? output : 0;

  DecodedPhoto photo;
  photo.lease = decode_budget().reserve_more(held, output + orientation_copy + header->working_bytes);
  {
    RgbImage stored;
    if (auto decoded = decode_image(*format, bytes, *header, eighths, stored); !decoded)
      return fail_with(std::move(decoded.error()), "decoding " + shown(path));
    photo.image = apply_orientation(std::move(stored), orientation);
  }
  // The working memory and the stored copy are gone; the image lives on with
  // the caller (thumbnails, colours, models), and its bytes stay reserved.
  photo.lease.keep_only(photo.image.rgb.size());
  if (photo.image.width == 0 || photo.image.height == 0) return fail(shown(path) + " decoded to an empty image");
  const bool swaps = o >= 5 && o <= 8;
  photo.full_width = swaps ? header->height : header->width;
  photo.full_height = swaps ? header->width : header->height;
  return photo;
}

}  // namespace

bool is_heif(std::span<const uint8_t> b) {
  static constexpr std::array<std::string_view, 8> kBrands = {"mif1", "msf1", "heic", "heix",
                                                              "heim", "heis", "hevc", "hevx"};
  if (b.size() < 12 || std::memcmp(b.data() + 4, "ftyp", 4) != 0) return false;
  const std::string_view brand(reinterpret_cast<const char*>(b.data() + 8), 4);
  return std::ranges::find(kBrands, brand) != kBrands.end();
}

uint32_t index_scale_eighths(uint32_t width, uint32_t height, std::optional<uint32_t> orientation) {
  return scale_eighths(width, height, orientation, 720);
}

uint32_t scale_eighths(uint32_t width, uint32_t height, std::optional<uint32_t> orientation, uint32_t min_width) {
  constexpr uint32_t kSmallestSide = 256;
  const uint32_t o = orientation.value_or(1);
  const bool swaps = o >= 5 && o <= 8;
  const uint32_t upright_w = swaps ? height : width, upright_h = swaps ? width : height;
  for (uint32_t m = 1; m < 8; ++m) {
    const uint32_t w = scaled_side(upright_w, m), h = scaled_side(upright_h, m);
    if (w >= std::min(min_width, upright_w) && w >= std::min(kSmallestSide, upright_w) &&
        h >= std::min(kSmallestSide, upright_h))
      return m;
  }
  return 8;
}

Result<DecodedPhoto> decode_photo(const std::filesystem::path& path, std::optional<uint32_t> orientation) {
  if (file_is_heif(path)) return decode_heif_photo(path, nullptr);
  MORVEL_TRY(HeldFile file, read_photo_file(path));
  return decode_bytes(path, file.bytes, file.lease, orientation, std::nullopt);
}

Result<DecodedPhoto> decode_photo_for_index(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                            const DecodeBudget::Lease& held, std::optional<uint32_t> orientation) {
  if (is_heif(bytes.first(std::min<size_t>(bytes.size(), 12)))) return decode_heif_photo(path, &held);
  return decode_bytes(path, bytes, held, orientation, 720);
}

Result<DecodedPhoto> decode_photo_for_width(const std::filesystem::path& path, std::optional<uint32_t> orientation,
                                            uint32_t min_width) {
  if (file_is_heif(path)) return decode_heif_photo(path, nullptr);
  MORVEL_TRY(HeldFile file, read_photo_file(path));
  return decode_bytes(path, file.bytes, file.lease, orientation, min_width);
}

}  // namespace morvel::scan
