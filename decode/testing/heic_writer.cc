/*
 * Builds HEIC files for tests through libheif. solid_picture fills a Picture with one colour.
 * write_heic gets an HEVC encoder, copies the picture into an interleaved RGB or RGBA image plane,
 * attaches any ICC or nclx colour data, encodes it as the primary image with the requested
 * orientation and writes the file. Each libheif error becomes a failure naming the step, and
 * HeifPtr owns each libheif object so that an early return frees it.
 */
#include "decode/testing/heic_writer.h"

#include <cstring>

#include "decode/heif_ptr.h"

namespace morvel::decode::testing {
namespace {

// Turns a libheif error into a Result, putting the step's name before libheif's message.
Result<void> check(heif_error e, const char* what) {
  if (e.code == heif_error_Ok) return {};
  return fail(std::string(what) + ": " + e.message);
}

}  // namespace

Picture solid_picture(uint32_t width, uint32_t height, std::array<uint8_t, 3> rgb) {
  Picture p{width, height, false, {}};
  p.pixels.reserve(std::size_t{width} * height * 3);
  // Repeats the three bytes width × height times; a 2×1 picture of {200, 100, 50} gives
  // 200,100,50,200,100,50.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) p.pixels.insert(p.pixels.end(), rgb.begin(), rgb.end());
  return p;
}

Result<void> write_heic(const std::string& path, const Picture& picture, const HeicOptions& options) {
  HeifPtr<heif_context> ctx(heif_context_alloc());
  heif_encoder* raw_encoder = nullptr;
  MORVEL_TRY_VOID(check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder),
                        "getting the HEVC encoder"));
  HeifPtr<heif_encoder> encoder(raw_encoder);
  MORVEL_TRY_VOID(check(heif_encoder_set_lossy_quality(encoder.get(), options.quality), "setting the quality"));
  if (!options.preset.empty())
    MORVEL_TRY_VOID(check(heif_encoder_set_parameter(encoder.get(), "preset", options.preset.c_str()),
                          "setting the preset"));

  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  heif_image* raw_image = nullptr;
  const heif_chroma chroma =
      options.ten_bit ? (picture.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                      : (picture.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  MORVEL_TRY_VOID(check(heif_image_create(w, h, heif_colorspace_RGB, chroma, &raw_image), "making the image"));
  HeifPtr<heif_image> image(raw_image);
  MORVEL_TRY_VOID(check(heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, options.ten_bit ? 10 : 8),
                        "adding the plane"));
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  // values is the number of bytes in one source row in 8-bit form; for a 64-wide RGBA picture it
  // is 64 × 4 = 256.
  const std::size_t values = std::size_t{picture.width} * picture.channels();
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* src = picture.pixels.data() + values * y;
    // Rows are placed by libheif's stride, which may be larger than a row's bytes, so the source
    // cannot be copied into the plane as one block.
    uint8_t* row = plane + std::size_t(stride) * y;
    if (!options.ten_bit) {
      std::memcpy(row, src, values);
      continue;
    }
    for (std::size_t i = 0; i < values; ++i) {
      // Ten-bit samples are the 8-bit value times 4, stored little-endian in two bytes: 255
      // becomes 1020, written as 0xfc then 0x03.
      const uint16_t v = uint16_t(src[i]) * 4;
      row[2 * i] = uint8_t(v & 0xff);
      row[2 * i + 1] = uint8_t(v >> 8);
    }
  }

  if (!options.icc.empty())
    MORVEL_TRY_VOID(check(heif_image_set_raw_color_profile(image.get(), "prof", options.icc.data(), options.icc.size()),
                          "storing the ICC profile"));

  HeifPtr<heif_encoding_options> encoding(heif_encoding_options_alloc());
  encoding->image_orientation = static_cast<heif_orientation>(options.orientation);
  // nclx is declared outside the if so that it outlives the encode call, which reads it through
  // encoding->output_nclx_profile.
  HeifPtr<heif_color_profile_nclx> nclx;
  if (options.nclx) {
    nclx.reset(heif_nclx_color_profile_alloc());
    MORVEL_TRY_VOID(check(heif_nclx_color_profile_set_color_primaries(nclx.get(), options.nclx->primaries), "nclx primaries"));
    MORVEL_TRY_VOID(check(heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), options.nclx->transfer),
                          "nclx transfer"));
    MORVEL_TRY_VOID(check(heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), options.nclx->matrix), "nclx matrix"));
    nclx->full_range_flag = 1;
    MORVEL_TRY_VOID(check(heif_image_set_nclx_color_profile(image.get(), nclx.get()), "storing the nclx profile"));
    encoding->output_nclx_profile = nclx.get();
    // Without this libheif leaves the nclx box out of files that carry no ICC profile.
    encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
  }

  MORVEL_TRY_VOID(check(heif_context_encode_image(ctx.get(), image.get(), encoder.get(), encoding.get(), nullptr),
                        "encoding the image"));
  return check(heif_context_write_to_file(ctx.get(), path.c_str()), "writing the file");
}

}  // namespace morvel::decode::testing
