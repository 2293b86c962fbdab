/*
 * Turns the embedded tray pictures into PNG files in a private folder that the indicator reads by
 * name. decode_tray_png runs a GdkPixbuf PNG loader over the bytes and tracks the size and the
 * filled rows through its signals. It accepts only complete 8-bit RGBA images, copied into packed
 * rows; encode_tray_png turns such pixels back into PNG. IconFolder::make first clears folders
 * left by dead shells of the same user. It then makes a folder whose name holds this process's pid
 * and writes one PNG per icon kind, painted when a colour is given.
 */
#include "platform/gtk/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/gtk/tray_colour.h"
#include "shell/tray_icons.h"

namespace morvel::platform::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderPrefix = "morvel-shell-icons-";

// Takes ownership of the error and frees it; a null error gives "unknown error".
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct LoaderSize {
  int width = -1;
  int height = -1;
  int rows_done = 0;  // the lowest row the decoder has filled, plus one
};

// Returns the first of XDG_RUNTIME_DIR and TMPDIR that is set, not empty and an existing
// directory, or /tmp otherwise.
fs::path runtime_base() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    std::error_code ec;
    if (v && *v && fs::is_directory(v, ec)) return v;
  }
  return "/tmp";
}

// The pid in "morvel-shell-icons-<pid>-XXXXXX", when the name has that form.
std::optional<pid_t> owner_pid(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  name.remove_prefix(kFolderPrefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Needs at least one digit, a "-" right after them and a positive pid:
  // "morvel-shell-icons-123-ab12Cd" gives 123.
  if (ec != std::errc() || end == name.data() || *end != '-' || pid <= 0) return std::nullopt;
  return pid;
}

// The shell is normally ended with SIGKILL, which leaves its folder behind;
// the next shell removes those of its own user whose process is gone.
void remove_stale_folders(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    auto pid = owner_pid(entry.path().filename().string());
    if (!pid) continue;
    struct stat st {};
    // lstat does not follow a symbolic link, so only real folders owned by this effective user are
    // touched.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A live process keeps its folder, and so does one that exists but cannot be signalled
    // (EPERM); only ESRCH, no such process, lets the folder go.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// Whether the PNG's own header says 8 bits per channel RGBA; the decoder
// would widen or narrow other forms silently.
bool header_is_8bit_rgba(std::span<const unsigned char> png) {
  // After the 8-byte signature and the first chunk's 4-byte length, the chunk type sits at offset
  // 12. The bit depth is at 24 and the colour type at 25, where 6 means RGB with alpha.
  if (png.size() < 26 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return false;
  return png[24] == 8 && png[25] == 6;
}

}  // namespace

Result<DecodedIcon> decode_tray_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return fail("reading a tray icon: no PNG decoder");
  LoaderSize size;
  // Records the size once the loader has read the header; until then it stays -1.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint w, gint h, gpointer data) {
                     auto* s = static_cast<LoaderSize*>(data);
                     s->width = w;
                     s->height = h;
                   }),
                   &size);
  // A stream cut short may still close without an error; the rows the
  // decoder filled tell.
  g_signal_connect(loader, "area-updated",
                   G_CALLBACK(+[](GdkPixbufLoader*, gint, gint y, gint, gint h, gpointer data) {
                     auto* s = static_cast<LoaderSize*>(data);
                     // Keeps the furthest row filled so far; a 16-row image is complete once this
                     // reaches 16.
                     s->rows_done = std::max(s->rows_done, y + h);
                   }),
                   &size);
  // Every return below drops the loader through this; the last one comes only after the pixbuf the
  // loader owns has been copied.
  auto done = [&] { g_object_unref(loader); };
  GError* error = nullptr;
  // Empty input skips the write and leaves close to report the failure.
  if (!png.empty() && !gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error)) {
    // The loader is closed before it is dropped; the close error is ignored, because the write's
    // error is the one reported.
    gdk_pixbuf_loader_close(loader, nullptr);
    done();
    return fail_with(Error(take_message(error)), "reading a tray icon");
  }
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  // A stream too short to hold a header never announces a size: that is a
  // header that could not be read.
  if (!closed && (size.width <= 0 || size.height <= 0)) {
    done();
    return fail_with(Error(take_message(error)), "reading a tray icon");
  }
  if (size.width <= 0 || size.height <= 0) {
    done();
    return fail("a tray icon with no size");
  }
  if (!closed) {
    done();
    return fail_with(Error(take_message(error)), "decoding a tray icon");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    done();
    return fail_with(Error("no image"), "decoding a tray icon");
  }
  if (size.rows_done < size.height) {
    done();
    return fail_with(Error("the image ends early"), "decoding a tray icon");
  }
  // Both the decoded pixbuf and the file's own header must say 8-bit RGBA.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4 || !gdk_pixbuf_get_has_alpha(pixbuf) || !header_is_8bit_rgba(png)) {
    done();
    return fail("a tray icon that is not 8-bit RGBA");
  }
  DecodedIcon icon;
  icon.width = gdk_pixbuf_get_width(pixbuf);
  icon.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // Rows are copied one at a time because the pixbuf's rowstride may include padding; the result
  // is packed at width times 4 bytes per row.
  icon.rgba.resize(static_cast<size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y)
    std::memcpy(icon.rgba.data() + static_cast<size_t>(y) * icon.width * 4, pixels + static_cast<size_t>(y) * stride,
                static_cast<size_t>(icon.width) * 4);
  done();
  return icon;
}

Result<DecodedIcon> decode_tray_icon(shell::TrayIconKind kind) { return decode_tray_png(shell::tray_icon_png(kind)); }

Result<std::vector<unsigned char>> encode_tray_png(const DecodedIcon& icon) {
  // The buffer must hold exactly width times height times 4 bytes, because the pixbuf reads it in
  // place.
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return fail_with(Error("the pixels do not fill the picture"), "encoding a tray icon");
  // The pixbuf borrows the icon's pixels with no destroy function, and it is unreferenced before
  // returning, while the icon still lives.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return fail_with(Error(take_message(error)), "encoding a tray icon");
  std::vector<unsigned char> png(bytes, bytes + size);
  g_free(bytes);
  return png;
}

namespace {

// The picture of that kind as written out: the embedded bytes as they are,
// or painted in the colour.
Result<std::vector<unsigned char>> tray_png(shell::TrayIconKind kind, std::optional<Rgb> colour) {
  const auto embedded = shell::tray_icon_png(kind);
  // With no colour, the embedded bytes are copied unchanged, without decoding.
  if (!colour) return std::vector<unsigned char>(embedded.begin(), embedded.end());
  MORVEL_TRY(DecodedIcon icon, decode_tray_png(embedded));
  paint_icon(icon, *colour);
  return encode_tray_png(icon);
}

}  // namespace

Result<IconFolder> IconFolder::make(std::optional<Rgb> colour) {
  const fs::path base = runtime_base();
  // Stale folders are cleared on every call, before this process's own folder is made.
  remove_stale_folders(base);
  // mkdtemp replaces the six X's and makes the folder; the pid before them lets a later shell tell
  // whether this one has gone.
  std::string tmpl = (base / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return fail_with(Error(std::error_code(errno, std::generic_category()).message()),
                     "making a folder for the tray icons in " + base.string());
  IconFolder folder;
  folder.path_ = tmpl;
  // One file per kind, for each value from 0 up to kTrayIconKinds - 1, named by tray_icon_name so
  // the indicator finds it.
  for (int k = 0; k < shell::kTrayIconKinds; ++k) {
    const auto kind = static_cast<shell::TrayIconKind>(k);
    const fs::path file = folder.path_ / (shell::tray_icon_name(kind) + ".png");
    auto png = tray_png(kind, colour);
    if (!png) {
      // Any failure removes the folder and every file written so far, so no partial folder is
      // returned.
      folder.remove();
      return fail_with(std::move(png.error()), "writing " + file.string());
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // Closing flushes the stream, so a failed write may show in the stream's state only after
    // close.
    out.close();
    if (!out) {
      folder.remove();
      return fail_with(Error("the write failed"), "writing " + file.string());
    }
  }
  return folder;
}

void IconFolder::remove() const {
  // A folder that was never made has an empty path, and nothing is removed; errors from removal
  // are ignored.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace morvel::platform::gtk
