/*
 * Prints the rotated and current agent and window logs to a descriptor, opening sealed lines when
 * the store holds a log key. read_logs reads the key, then calls print_file on each name in order.
 * print_file reads in 64 KiB blocks, splits on newlines and passes each line to print_line.
 * print_line tracks the current section's line key from header lines and turns one raw line into
 * printable text. Output batches all printed text, so writes happen in large pieces.
 */
#include "agent/log/read_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "agent/log/log_file.h"
#include "agent/log/sealed_log.h"
#include "core/utf8.h"

namespace morvel::agent {
namespace {

// Each log's older rotated file comes before its current one, so lines print in the order they
// were written.
constexpr std::string_view kLogNames[] = {"agent.log.1", "agent.log", "window.log.1", "window.log"};

// Collects output and writes it in large pieces; the mode is the only writer.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // Flushes once 65536 bytes have gathered. The remainder waits for the final flush in read_logs.
  Result<void> line(std::string_view text) {
    buf_.append(text).push_back('\n');
    return buf_.size() >= (1 << 16) ? flush() : Result<void>();
  }
  Result<void> flush() {
    // The buffer is cleared even when the write fails.
    auto r = write_all(fd_, buf_);
    buf_.clear();
    if (!r) return fail_with(std::move(r.error()), "writing the logs");
    return {};
  }

 private:
  int fd_;
  std::string buf_;
};

// A header line resets the section and derives a new line key from the text after its first five
// characters. It leaves out_line empty, so it is not printed. A line that opens under the current
// key prints as plain text; any other line prints as read. Without a log key no section is ever
// set, so sealed lines print unopened.
void print_line(std::string_view raw, std::optional<LineKey>& section, const std::optional<Key32>& log_key,
                std::string& out_line) {
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  std::string text = utf8_lossy(raw);
  out_line.clear();
  if (text.size() >= 5 && text.starts_with(kSectionMagic)) {
    section.reset();
    if (log_key)
      section = section_key_from_header(trim_unicode_space(std::string_view(text).substr(5)), *log_key);
    return;  // headers are not printed
  }
  if (section) {
    if (auto plain = section->open(trim_unicode_space(text))) {
      out_line = utf8_lossy(*plain);
      out_line.push_back('\n');
      return;
    }
  }
  out_line = std::move(text);
  out_line.push_back('\n');
}

// Prints one file; false when it does not exist.
Result<bool> print_file(const std::filesystem::path& path, std::string_view name,
                        const std::optional<Key32>& log_key, Output& out) {
  // A missing file is not an error: it returns false and the next name is tried.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return fail_with(Error(std::strerror(errno)), "opening " + path.string());
  }
  // Each file starts with no key until its own header is seen.
  std::optional<LineKey> section;  // never carried over from another file
  auto result = [&]() -> Result<void> {
    MORVEL_TRY_VOID(out.line("==> " + std::string(name) + " <=="));
    std::string pending, printed;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_with(Error(std::strerror(errno)), "reading " + path.string());
      if (n == 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // Complete lines are handled as found. The unterminated tail stays in pending and is joined
      // with the next read.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        print_line(std::string_view(pending).substr(start, nl - start), section, log_key, printed);
        // printed ends with '\n' and Output::line adds its own, so one is dropped. An empty result
        // is a header, which is skipped.
        if (!printed.empty()) MORVEL_TRY_VOID(out.line(std::string_view(printed).substr(0, printed.size() - 1)));
      }
      pending.erase(0, start);
    }
    // A last line with no newline is still printed.
    if (!pending.empty()) {
      print_line(pending, section, log_key, printed);
      if (!printed.empty()) MORVEL_TRY_VOID(out.line(std::string_view(printed).substr(0, printed.size() - 1)));
    }
    return {};
  }();
  ::close(fd);
  if (!result) return fail(std::move(result.error()));
  return true;
}

}  // namespace

// A stored value counts as the key only when it is exactly 32 bytes; any other size means no key.
// The stored copy is zeroed as soon as it is copied, and the key after all files are printed.
Result<void> read_logs(const std::string& logs_folder, vault::SecretStore& store, int out_fd, int err_fd) {
  auto stored = store.read(std::string(kLogKeySecret));
  if (!stored) return fail(std::move(stored.error()));
  std::optional<Key32> log_key;
  if (*stored && (*stored)->size() == 32) {
    log_key.emplace();
    std::copy((*stored)->begin(), (*stored)->end(), log_key->begin());
    std::fill((*stored)->begin(), (*stored)->end(), 0);
  }
  Output out(out_fd);
  bool any = false;
  for (std::string_view name : kLogNames) {
    // A read or open error stops the whole listing. A missing file only leaves any unchanged.
    MORVEL_TRY(bool printed, print_file(std::filesystem::path(logs_folder) / name, name, log_key, out));
    any = any || printed;
  }
  MORVEL_TRY_VOID(out.flush());
  if (log_key) std::fill(log_key->begin(), log_key->end(), 0);
  // Fails only when none of the four files exists. The no-key notice comes after a successful
  // listing, and a failure to write it is ignored.
  if (!any) return fail("no logs in " + logs_folder);
  if (!log_key) (void)write_all(err_fd, "There is no log key here, so sealed lines are shown as they are\n");
  return {};
}

}  // namespace morvel::agent
