// Linked into the test programs that run GTK in their own process: every
// warning or critical that GLib, GDK, GTK or a library over them logs fails
// the test that is running (or the program, outside any test). A critical is
// how the toolkit reports a call on an object that is not what it should be,
// a freed widget among them, and it goes on as if nothing happened.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

GLogWriterOutput record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0)
    return g_log_writer_default(level, fields, n_fields, nullptr);
  std::string domain = "(no domain)", message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    const char* text = static_cast<const char*>(fields[i].value);
    std::string value = fields[i].length < 0 ? std::string(text) : std::string(text, fields[i].length);
    if (key == "GLIB_DOMAIN") domain = std::move(value);
    else if (key == "MESSAGE") message = std::move(value);
  }
  const char* kind = level & G_LOG_LEVEL_WARNING ? "warning" : level & G_LOG_LEVEL_CRITICAL ? "critical" : "error";
  ADD_FAILURE() << domain << " " << kind << ": " << message;
  return G_LOG_WRITER_HANDLED;
}

// Installed before main, so before the toolkit can log anything.
const bool installed = [] {
  g_log_set_writer_func(record, nullptr, nullptr);
  return true;
}();

}  // namespace
