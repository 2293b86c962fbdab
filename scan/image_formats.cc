/*
 * Picks one of the four formats decoded in process, either from a file's first bytes or from its
 * extension, then hands header reading and decoding to that format's own pair. read_image_header
 * puts one size limit over every format's reader, so any header it returns has both sides within
 * kMaxHeaderSide.
 */
#include "scan/image_formats.h"

#include <cstring>

#include "core/utf8.h"

namespace morvel::scan {

std::optional<ImageFormat> format_from_content(std::span<const uint8_t> b) {
  // The length test runs before memcmp so a short buffer is never read past its end: a 10-byte
  // file fails the WebP test, which needs "WEBP" in bytes 8 to 11.
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
  // Both tags must match; a RIFF file of another kind gives nothing.
  if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::Webp;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path) {
  // extension() keeps the dot, so ".JPG" lowers to ".jpg"; a path without an extension gives an
  // empty string, which matches nothing.
  const std::string ext = ascii_lower(path.extension().native());
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return ImageFormat::Jpeg;
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".gif") return ImageFormat::Gif;
  if (ext == ".webp") return ImageFormat::Webp;
  return std::nullopt;
}

Result<ImageHeader> read_image_header(ImageFormat format, std::span<const uint8_t> bytes) {
  // Starts as a failure, so a format value that no case handles returns "unknown image format".
  Result<ImageHeader> header = fail("unknown image format");
  switch (format) {
    case ImageFormat::Jpeg: header = read_jpeg_header(bytes); break;
    case ImageFormat::Png: header = read_png_header(bytes); break;
    case ImageFormat::Gif: header = read_gif_header(bytes); break;
    case ImageFormat::Webp: header = read_webp_header(bytes); break;
  }
  if (!header) return header;
  // A header of 70000x10 fails here as "the image is 70000x10, over the limit…", even when its
  // format's reader accepted it.
  if (header->width > kMaxHeaderSide || header->height > kMaxHeaderSide)
    return fail("the image is " + std::to_string(header->width) + "x" + std::to_string(header->height) +
                ", over the limit of 65535 pixels a side");
  return header;
}

Result<void> decode_image(ImageFormat format, std::span<const uint8_t> bytes, const ImageHeader& header,
                          uint32_t eighths, RgbImage& out) {
  // Only JPEG and WebP receive `eighths`; PNG and GIF always decode at full size.
  switch (format) {
    case ImageFormat::Jpeg: return decode_jpeg(bytes, header, eighths, out);
    case ImageFormat::Png: return decode_png(bytes, header, out);
    case ImageFormat::Gif: return decode_gif(bytes, header, out);
    case ImageFormat::Webp: return decode_webp(bytes, header, eighths, out);
  }
  return fail("unknown image format");
}

}  // namespace morvel::scan
