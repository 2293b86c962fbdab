#include "decode/heif_decode.h"

#include <algorithm>
#include <new>
#include <string>

#include "decode/colour.h"
#include "decode/downscale.h"
#include "decode/heif_ptr.h"

namespace morvel::decode {
namespace {

using Context = HeifPtr<heif_context>;

constexpr const char* kNotAPath = "not a file path";
constexpr const char* kCannotOpen = "ImageIO could not open it";
constexpr const char* kNoImage = "ImageIO found no image in it";
constexpr const char* kCannotDecode = "ImageIO could not decode it";

std::unexpected<Error> decoded_to(int width, int height) {
  return fail("ImageIO decoded it to " + std::to_string(std::max(width, 0)) + "x" + std::to_string(std::max(height, 0)));
}

bool within_limits(int width, int height) {
  return width > 0 && height > 0 && uint64_t(width) * uint64_t(height) <= kMaxPixels;
}

Context new_context() {
  Context ctx(heif_context_alloc());
  // Several helpers decode side by side; each keeps to its own thread.
  if (ctx) heif_context_set_max_decoding_threads(ctx.get(), 0);
  return ctx;
}

ColourDescription colour_of(const heif_image_handle* handle) {
  ColourDescription colour;
  if (const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
    colour.icc.resize(size);
    if (heif_image_handle_get_raw_color_profile(handle, colour.icc.data()).code != heif_error_Ok) colour.icc.clear();
  }
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &raw).code == heif_error_Ok && raw) {
    HeifPtr<heif_color_profile_nclx> n(raw);
    colour.nclx = NclxColour{static_cast<uint16_t>(n->color_primaries), static_cast<uint16_t>(n->transfer_characteristics),
                             n->color_primary_red_x, n->color_primary_red_y, n->color_primary_green_x,
                             n->color_primary_green_y, n->color_primary_blue_x, n->color_primary_blue_y,
                             n->color_primary_white_x, n->color_primary_white_y};
  }
  return colour;
}

// Puts straight (not premultiplied) colour over black, as drawing the photo
// into a black buffer would: transparent parts come out black.
void over_black(uint8_t* plane, std::size_t stride, int width, int height) {
  for (int y = 0; y < height; ++y) {
    uint8_t* p = plane + stride * std::size_t(y);
    for (int x = 0; x < width; ++x, p += 4) {
      const unsigned a = p[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
    }
  }
}

using Handle = HeifPtr<heif_image_handle>;

Result<Handle> primary_handle(heif_context* ctx) {
  if (heif_context_get_number_of_top_level_images(ctx) < 1) return fail(kNoImage);
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx, &raw_handle).code != heif_error_Ok) return fail(kNoImage);
  return Handle(raw_handle);
}

Result<DecodedFrame> decode_primary(heif_context* ctx, uint32_t max) {
  MORVEL_TRY(Handle handle, primary_handle(ctx));

  // The size the file claims, upright, before anything is decoded: libheif
  // decodes the whole picture before it is scaled, so a claimed size past the
  // limit is refused here rather than allocated.
  const int claimed_w = heif_image_handle_get_width(handle.get());
  const int claimed_h = heif_image_handle_get_height(handle.get());
  if (!within_limits(claimed_w, claimed_h)) return decoded_to(claimed_w, claimed_h);

  const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
  HeifPtr<heif_decoding_options> options(heif_decoding_options_alloc());
  options->convert_hdr_to_8bit = 1;  // transformations (irot, imir, clap) stay on: the frame is upright
  heif_image* raw_image = nullptr;
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get())
          .code != heif_error_Ok)
    return fail(kCannotDecode);
  HeifPtr<heif_image> image(raw_image);

  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  // Three or four bytes a pixel, whatever depth the file was stored in.
  if (!plane || stride <= 0 || heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != (alpha ? 32 : 24))
    return fail(kCannotDecode);
  // The coded picture need not match the size the file claimed.
  if (!within_limits(width, height)) return decoded_to(width, height);
  // Premultiplied colour is already colour over black.
  if (alpha && !heif_image_handle_is_premultiplied_alpha(handle.get())) over_black(plane, stride, width, height);

  DecodedFrame frame;
  const FrameSize size = scaled_size(uint32_t(width), uint32_t(height), max);
  frame.width = size.width;
  frame.height = size.height;
  frame.rgb = area_downscale(plane, std::size_t(stride), alpha ? 4 : 3, uint32_t(width), uint32_t(height), size);
  image.reset();
  to_srgb(frame.rgb, colour_of(handle.get()));

  const int stored_w = heif_image_handle_get_ispe_width(handle.get());
  const int stored_h = heif_image_handle_get_ispe_height(handle.get());
  const int stored = std::max(stored_w, stored_h);
  frame.longest = stored > 0 ? uint32_t(stored) : std::max(frame.width, frame.height);
  return frame;
}

// libheif allocates with new: memory running out, or the helper's bound on
// it (a picture larger than the file claims), throws, and the throw must end
// here as the decode's failure.
Result<DecodedFrame> decode_within_memory(heif_context* ctx, uint32_t max) {
  try {
    return decode_primary(ctx, max);
  } catch (const std::bad_alloc&) {
    return fail(kCannotDecode);
  }
}

Result<Context> open_file(std::string_view path) {
  // A NUL would cut the path short and name another file.
  if (path.empty() || path.find('\0') != std::string_view::npos) return fail(kNotAPath);
  Context ctx = new_context();
  if (!ctx) return fail(kCannotOpen);
  if (heif_context_read_from_file(ctx.get(), std::string(path).c_str(), nullptr).code != heif_error_Ok)
    return fail(kCannotOpen);
  return ctx;
}

}  // namespace

Result<DecodedFrame> decode_heif_file(std::string_view path, uint32_t max) {
  MORVEL_TRY(Context ctx, open_file(path));
  return decode_within_memory(ctx.get(), max);
}

Result<PictureSize> heif_file_size(std::string_view path) {
  MORVEL_TRY(Context ctx, open_file(path));
  MORVEL_TRY(Handle handle, primary_handle(ctx.get()));
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (!within_limits(width, height)) return decoded_to(width, height);
  return PictureSize{uint32_t(width), uint32_t(height)};
}

Result<DecodedFrame> decode_heif_bytes(std::span<const uint8_t> bytes, uint32_t max) {
  Context ctx = new_context();
  if (!ctx) return fail(kCannotOpen);
  if (heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr).code != heif_error_Ok)
    return fail(kCannotOpen);
  return decode_within_memory(ctx.get(), max);
}

}  // namespace morvel::decode
