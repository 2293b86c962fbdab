// JPEG through TurboJPEG 2.1's tj* interface: the header, and a decode to RGB
// at full size or scaled by M/8 in the decompressor itself (far less work
// than decoding whole and shrinking afterwards).
#include <turbojpeg.h>

#include <memory>
#include <optional>

#include "scan/image_formats.h"

namespace morvel::scan {
namespace {

// One decompressor per thread, made on first use: making one costs more
// than reading a small header. A decompressor that met a damaged file can
// carry its state into the next one, so it is made afresh after any
// failure.
using Handle = std::unique_ptr<void, int (*)(tjhandle)>;
Handle& thread_decompressor() {
  thread_local Handle handle(nullptr, tjDestroy);
  return handle;
}
tjhandle decompressor() {
  Handle& handle = thread_decompressor();
  if (!handle) handle.reset(tjInitDecompress());
  return handle.get();
}
Error failure(tjhandle handle) {
  Error error(tjGetErrorStr2(handle));
  thread_decompressor().reset();
  return error;
}

// What the header's frame marker says: progressive (or otherwise
// multi-scan: the whole image's coefficients are kept) and the component
// count. Nothing when no frame marker is found before the scan.
struct Frame {
  bool whole_image_buffer = false;
  int components = 3;
};

std::optional<Frame> find_frame(std::span<const uint8_t> b) {
  size_t at = 2;  // past SOI
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t length = static_cast<size_t>(b[at + 2]) << 8 | b[at + 3];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      Frame frame;
      // SOF2, SOF6, SOF10 and SOF14 are progressive; arithmetic and
      // lossless frames are refused by the decoder anyway.
      frame.whole_image_buffer = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      if (at + 10 <= b.size()) frame.components = b[at + 9];
      return frame;
    }
    if (marker == 0xDA || length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

Result<ImageHeader> read_jpeg_header(std::span<const uint8_t> bytes) {
  tjhandle tj = decompressor();
  if (!tj) return fail("the JPEG decoder could not be set up");
  int width = 0, height = 0, subsamp = 0, colourspace = 0;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &width, &height, &subsamp, &colourspace) != 0)
    return fail(failure(tj));
  if (width <= 0 || height <= 0) return fail("the JPEG header gives no size");
  ImageHeader header{static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0, true};
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const Frame frame = find_frame(bytes).value_or(Frame{});
  const uint64_t components = static_cast<uint64_t>(std::max(frame.components, 1));
  // Per component, one 64-coefficient block of 2-byte values per 8x8
  // pixels, rounded up to whole 16-pixel MCUs.
  if (frame.whole_image_buffer)
    header.working_bytes += components * ((width + 15ull) / 16 * 2) * ((height + 15ull) / 16 * 2) * 128;
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) header.working_bytes += pixels * 4;
  // Row buffers of a few MCU rows, and the decoder's tables.
  header.working_bytes += static_cast<uint64_t>(width) * 64 * components + (1u << 20);
  return header;
}

Result<void> decode_jpeg(std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t eighths, RgbImage& out) {
  tjhandle tj = decompressor();
  if (!tj) return fail("the JPEG decoder could not be set up");
  int width = 0, height = 0, subsamp = 0, colourspace = 0;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &width, &height, &subsamp, &colourspace) != 0)
    return fail(failure(tj));
  const uint32_t w = scaled_side(header.width, eighths), h = scaled_side(header.height, eighths);
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  // A file that ends early or carries stray bytes decodes with a warning;
  // what was decoded is kept, as viewers show such photos.
  auto ok = [&](int status) {
    if (status == 0) return true;
    if (tjGetErrorCode(tj) != TJERR_WARNING) return false;
    thread_decompressor().reset();  // what was decoded stays; the decompressor does not
    tj = nullptr;
    return true;
  };
  constexpr int kFlags = TJFLAG_LIMITSCANS;
  out.width = w;
  out.height = h;
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    // TurboJPEG gives CMYK as stored; Adobe's files, nearly all of them,
    // store it inverted, so each channel times K is the colour.
    std::vector<uint8_t> cmyk(pixels * 4);
    if (!ok(tjDecompress2(tj, bytes.data(), bytes.size(), cmyk.data(), static_cast<int>(w), 0, static_cast<int>(h),
                          TJPF_CMYK, kFlags)))
      return fail(failure(tj));
    out.rgb.resize(pixels * 3);
    for (uint64_t i = 0; i < pixels; ++i) {
      const unsigned k = cmyk[i * 4 + 3];
      for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = static_cast<uint8_t>((cmyk[i * 4 + c] * k + 127) / 255);
    }
    return {};
  }
  out.rgb.resize(pixels * 3);
  if (!ok(tjDecompress2(tj, bytes.data(), bytes.size(), out.rgb.data(), static_cast<int>(w), 0, static_cast<int>(h),
                        TJPF_RGB, kFlags)))
    return fail(failure(tj));
  return {};
}

}  // namespace morvel::scan
