#include "decode/probe.h"

#include <libheif/heif.h>

#include <cstdlib>

#include "decode/heif_decode.h"

namespace morvel::decode {

bool heic_decodes() {
  if (!heif_have_decoder_for_format(heif_compression_HEVC)) return false;
  auto frame = decode_heif_bytes(kProbeHeic, 16);
  if (!frame || frame->width != 16 || frame->height != 16) return false;
  // A decoder that answers with garbage is no decoder.
  for (std::size_t i = 0; i < frame->rgb.size(); ++i)
    if (std::abs(int(frame->rgb[i]) - int(kProbeColour[i % 3])) > 8) return false;
  return true;
}

}  // namespace morvel::decode
