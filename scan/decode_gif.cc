// GIF through giflib's low-level interface, read only as far as the first
// image: the first frame of an animation is the photo.
#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "scan/image_formats.h"

namespace morvel::scan {
namespace {

// The caller's bytes and the read offset; giflib reaches it through UserData, so it must outlive
// any GifFile opened on it.
struct GifInput {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

// Input callback for giflib: copies the smaller of the request and the bytes left, a negative
// request counting as zero; with 10 bytes left and 64 asked it returns 10.
int read_bytes(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
  return static_cast<int>(n);
}

// unique_ptr deleter, so each return after a successful open closes the file; the close's own
// error code is discarded.
struct Closer {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifFile = std::unique_ptr<GifFileType, Closer>;

Result<GifFile> open_gif(GifInput& in) {
  int error = 0;
  GifFile gif(DGifOpen(&in, read_bytes, &error));
  // GifErrorString may give null, hence the fallback text.
  if (!gif) return fail(GifErrorString(error) ? GifErrorString(error) : "not a GIF");
  return gif;
}

Error gif_error(const GifFile& gif) {
  const char* text = GifErrorString(gif->Error);
  return Error(text ? text : "the GIF could not be read");
}

}  // namespace

Result<ImageHeader> read_gif_header(std::span<const uint8_t> bytes) {
  GifInput in{bytes};
  MORVEL_TRY(GifFile gif, open_gif(in));
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return fail("the GIF's canvas has no size");
  // For a 3000x2000 canvas the estimate below is 6,000,000 + 3,000 + 65,536 = 6,068,536 bytes.
  const uint32_t w = static_cast<uint32_t>(gif->SWidth), h = static_cast<uint32_t>(gif->SHeight);
  // The canvas of palette indices and one row of the image.
  return ImageHeader{w, h, static_cast<uint64_t>(w) * h + w + (1u << 16)};
}

// Reopens from the start, as the header's handle was closed; the canvas size comes from header,
// not from this reading. Records are walked until the first image descriptor, which is decoded and
// ends the call.
Result<void> decode_gif(std::span<const uint8_t> bytes, const ImageHeader& header, RgbImage& out) {
  GifInput in{bytes};
  MORVEL_TRY(GifFile gif, open_gif(in));
  const uint32_t w = header.width, h = header.height;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return fail(gif_error(gif));
    if (record == TERMINATE_RECORD_TYPE) return fail("the GIF holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return fail(gif_error(gif));
      // Drains the extension's sub-blocks: giflib sets block to null after the last one.
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return fail(gif_error(gif));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(gif_error(gif));
    const GifImageDesc& frame = gif->Image;
    // A frame's local colour map takes precedence over the global one.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours || frame.Width <= 0 || frame.Height <= 0) return fail("the GIF's first image has no colours");

    // The canvas outside the first image stays black; a transparent index
    // shows its palette colour, as alpha is dropped, not composited.
    out.width = w;
    out.height = h;
    // Zero-filled, so pixels the frame never covers stay black.
    out.rgb.assign(static_cast<uint64_t>(w) * h * 3, 0);
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    // Interlaced images come in four passes of rows.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
      for (int row = start; row < frame.Height; row += step) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return fail(gif_error(gif));
        const int64_t y = static_cast<int64_t>(frame.Top) + row;
        // Rows pushed off the canvas by the frame's offset are still read, keeping the decoder in
        // step, but not drawn.
        if (y < 0 || y >= h) continue;
        for (int x = 0; x < frame.Width; ++x) {
          const int64_t cx = static_cast<int64_t>(frame.Left) + x;
          // An index past the palette's ColorCount is skipped and that pixel stays black.
          if (cx < 0 || cx >= w || line[x] >= colours->ColorCount) continue;
          const GifColorType& c = colours->Colors[line[x]];
          // For w = 6, y = 1 and cx = 2 the pixel starts at byte (6 + 2) * 3 = 24.
          uint8_t* px = out.rgb.data() + (static_cast<uint64_t>(y) * w + static_cast<uint64_t>(cx)) * 3;
          px[0] = c.Red;
          px[1] = c.Green;
          px[2] = c.Blue;
        }
      }
    }
    return {};
  }
}

}  // namespace morvel::scan
