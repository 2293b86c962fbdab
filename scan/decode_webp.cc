// WebP through libwebp: a still image decodes straight into the output,
// scaled by the decoder when asked; an animation through the demuxer, of
// which only the first frame is read, at full size.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

#include "scan/image_formats.h"

namespace morvel::scan {
namespace {

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "the WebP data is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "an unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "the decoder was suspended";
    case VP8_STATUS_USER_ABORT: return "the decoding was stopped";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends early";
    default: return "the WebP data could not be read";
  }
}

Result<WebPBitstreamFeatures> features_of(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return fail(status_text(status));
  if (features.width <= 0 || features.height <= 0) return fail("the WebP header gives no size");
  return features;
}

Result<void> first_frame(std::span<const uint8_t> bytes, const ImageHeader& header, RgbImage& out) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("the WebP decoder could not be set up");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                       WebPAnimDecoderDelete);
  if (!decoder) return fail("the WebP animation could not be read");
  WebPAnimInfo info{};
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != header.width ||
      info.canvas_height != header.height)
    return fail("the WebP animation's canvas does not match its header");
  uint8_t* rgba = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp)) return fail("the first WebP frame could not be read");
  const uint64_t pixels = static_cast<uint64_t>(header.width) * header.height;
  out.width = header.width;
  out.height = header.height;
  out.rgb.resize(pixels * 3);
  for (uint64_t i = 0; i < pixels; ++i) {
    out.rgb[i * 3] = rgba[i * 4];
    out.rgb[i * 3 + 1] = rgba[i * 4 + 1];
    out.rgb[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return {};
}

}  // namespace

Result<ImageHeader> read_webp_header(std::span<const uint8_t> bytes) {
  MORVEL_TRY(auto features, features_of(bytes));
  const uint32_t w = static_cast<uint32_t>(features.width), h = static_cast<uint32_t>(features.height);
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  // An animation keeps the canvas and the previous one, 4 bytes a pixel
  // each; a lossless still image is decoded whole into 4 bytes a pixel
  // whatever size it is scaled to, a tiny file of a huge canvas too; a lossy
  // one with alpha is decoded through a plane of its own. Only a still image
  // goes through the decoder that can scale it.
  constexpr int kLossless = 2;  // WebPBitstreamFeatures::format
  const uint64_t working = features.has_animation        ? pixels * 8
                           : features.format == kLossless ? pixels * 4
                           : features.has_alpha           ? pixels
                                                          : 0;
  return ImageHeader{w, h, working + (1u << 20), !features.has_animation};
}

Result<void> decode_webp(std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t eighths,
                         RgbImage& out) {
  MORVEL_TRY(auto features, features_of(bytes));
  if (features.has_animation) return first_frame(bytes, header, out);
  if (static_cast<uint32_t>(features.width) != header.width || static_cast<uint32_t>(features.height) != header.height)
    return fail("the WebP header changed between two readings");
  const uint32_t w = scaled_side(header.width, eighths), h = scaled_side(header.height, eighths);
  const uint64_t stride = static_cast<uint64_t>(w) * 3;
  out.width = w;
  out.height = h;
  out.rgb.resize(stride * h);
  if (eighths == 8) {
    if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), out.rgb.data(), out.rgb.size(), static_cast<int>(stride)))
      return fail("the WebP image could not be decoded");
    return {};
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("the WebP decoder could not be set up");
  config.options.use_scaling = 1;
  config.options.scaled_width = static_cast<int>(w);
  config.options.scaled_height = static_cast<int>(h);
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.rgb.data();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = out.rgb.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);  // external memory: only the decoder's own state goes
  if (status != VP8_STATUS_OK) return fail(status_text(status));
  return {};
}

}  // namespace morvel::scan
