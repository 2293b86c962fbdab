// The tray pictures as the toolkit reads them, and the private folder they
// are written to for the tray host.
//
//   MORVEL_TRY(DecodedIcon icon, decode_tray_icon(TrayIconKind::Idle));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "shell/ports.h"

namespace morvel::platform::gtk {

// A colour to paint the pictures in.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;

  bool operator==(const Rgb&) const = default;
};

struct DecodedIcon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width × height × 4 bytes, rows packed
};

// Decodes PNG bytes through GdkPixbuf. Errors: "reading a tray icon" (the
// header), "a tray icon with no size", "decoding a tray icon", "a tray icon
// that is not 8-bit RGBA", each with the decoder's reason where it gave one.
Result<DecodedIcon> decode_tray_png(std::span<const unsigned char> png);
// The embedded picture of that kind, decoded.
Result<DecodedIcon> decode_tray_icon(shell::TrayIconKind kind);
// PNG bytes of a picture, through GdkPixbuf ("encoding a tray icon").
Result<std::vector<unsigned char>> encode_tray_png(const DecodedIcon& icon);

// A folder of our own (mode 0700) holding the four pictures as
// "<name>.png", in `colour` when one is given (see tray_colour.h), made under
// XDG_RUNTIME_DIR (else TMPDIR, else /tmp) and removed by `remove`. Folders
// left by shells that were killed are removed when the next one makes its
// own.
class IconFolder {
 public:
  static Result<IconFolder> make(std::optional<Rgb> colour);
  const std::filesystem::path& path() const { return path_; }
  void remove() const;

 private:
  std::filesystem::path path_;
};

}  // namespace morvel::platform::gtk
