// PNG through libpng's full interface: it can drop an alpha channel without
// compositing it (the simplified interface composites) and limit the sides
// while the header is read. libpng reports errors by longjmp, so the code
// between setjmp and the end of each reading function holds no C++ object
// with a destructor: everything it needs is allocated before.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "scan/image_formats.h"

namespace morvel::scan {
namespace {

struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t at;
  char error[200];
};

void read_bytes(png_structp png, png_bytep out, size_t length) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (length > in->size - in->at) png_error(png, "the file ends early");
  std::memcpy(out, in->data + in->at, length);
  in->at += length;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->error, sizeof in->error, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Sets up the reading transformations: palette and low-bit grey expanded,
// grey turned to RGB, 16-bit samples scaled, alpha dropped, interlacing
// undone. Returns the number of passes.
int set_rgb8(png_structp png, png_infop info) {
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (depth == 16) png_set_scale_16(png);
  // Expanding a palette turns its transparency chunk into an alpha channel
  // that the colour type does not announce: that one is dropped too.
  if ((colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS)) png_set_strip_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return passes;
}

// Reads the header into `width` and `height`; with `rows` (one pointer per
// row of the expected size) then decodes the image into them. The first
// reading limits the sides, the second only the allocations. 0 on success.
int read_png_c(PngInput* in, png_uint_32* width, png_uint_32* height, png_bytepp rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, in, on_error, on_warning);
  if (!png) return -1;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return -1;
  }
  if (rows) png_set_user_limits(png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
  else png_set_user_limits(png, kMaxHeaderSide, kMaxHeaderSide);
  png_set_chunk_malloc_max(png, kMaxDecoderAllocation);
  png_set_read_fn(png, in, read_bytes);
  png_read_info(png, info);
  if (!rows) {
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
  } else {
    if (png_get_image_width(png, info) != *width || png_get_image_height(png, info) != *height)
      png_error(png, "the header changed between two readings");
    set_rgb8(png, info);
    if (png_get_rowbytes(png, info) != static_cast<size_t>(*width) * 3)
      png_error(png, "the rows did not come out as 8-bit RGB");
    png_read_image(png, rows);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

}  // namespace

Result<ImageHeader> read_png_header(std::span<const uint8_t> bytes) {
  PngInput in{bytes.data(), bytes.size(), 0, "the PNG decoder could not be set up"};
  png_uint_32 width = 0, height = 0;
  if (read_png_c(&in, &width, &height, nullptr) != 0) return fail(in.error);
  // Row buffers of up to 16-bit RGBA samples, and an interlaced image's
  // previous row.
  return ImageHeader{width, height, static_cast<uint64_t>(width) * 8 * 2 + (1u << 20)};
}

Result<void> decode_png(std::span<const uint8_t> bytes, const ImageHeader& header, RgbImage& out) {
  out.width = header.width;
  out.height = header.height;
  out.rgb.resize(static_cast<uint64_t>(header.width) * header.height * 3);
  std::vector<png_bytep> rows(header.height);
  for (uint32_t y = 0; y < header.height; ++y) rows[y] = out.rgb.data() + static_cast<uint64_t>(y) * header.width * 3;
  PngInput in{bytes.data(), bytes.size(), 0, "the PNG decoder could not be set up"};
  png_uint_32 width = header.width, height = header.height;
  if (read_png_c(&in, &width, &height, rows.data()) != 0) return fail(in.error);
  return {};
}

}  // namespace morvel::scan
