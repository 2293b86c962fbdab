/*
 * Wraps the archive library so an archive is read one regular entry at a time and each entry's
 * data is copied, under a size bound, into a part file. next records the header size that
 * copy_entry checks first, so copy_entry must follow the next that produced its entry.
 * install_entry chains making the part file, the bounded copy, closing, hashing and renaming,
 * wording each failure with the caller's texts.
 */
#include "scan/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>

#include "core/utf8.h"
#include "scan/models.h"

namespace morvel::scan {
namespace {

constexpr size_t kPiece = 8192;

Error archive_error(struct archive* a, std::string_view otherwise) {
  const char* text = archive_error_string(a);
  // Falls back to `otherwise` when the library gives null or empty text.
  return Error(text && *text ? text : std::string(otherwise));
}

Result<void> in_words(Result<void> r, const std::string& phrase) {
  // Success passes through unchanged, and an empty phrase keeps the bare error.
  if (r || phrase.empty()) return r;
  return fail_with(std::move(r.error()), phrase);
}

// "models/a.onnx" gives "a.onnx"; a null path, one ending in '/', or bytes that are not valid
// UTF-8 give none.
std::optional<std::string> last_component(const char* path) {
  if (!path) return std::nullopt;
  std::string_view p(path);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty() || !is_valid_utf8(p)) return std::nullopt;
  return std::string(p);
}

}  // namespace

// ("a", 9000, 8192) gives "a is 9000 bytes, expected 8192".
std::string wrong_size_text(std::string_view name, uint64_t bytes, uint64_t size) {
  return std::string(name) + " is " + std::to_string(bytes) + " bytes, expected " + std::to_string(size);
}

void TarReader::Close::operator()(struct archive* a) const { archive_read_free(a); }

TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::open(const std::filesystem::path& path, Compression compression) {
  struct archive* a = archive_read_new();
  if (!a) return fail("the archive reader could not be made");
  // Owned from here on, so every early return below frees the archive.
  TarReader reader(a);
  const int filter =
      compression == Compression::Zstd ? archive_read_support_filter_zstd(a) : archive_read_support_filter_bzip2(a);
  if (filter != ARCHIVE_OK) return fail_with(archive_error(a, "no decoder"), "setting up the decoder");
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), kPiece) != ARCHIVE_OK)
    return fail(archive_error(a, "it could not be opened"));
  return reader;
}

Result<std::optional<TarEntry>> TarReader::next() {
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(handle_.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r == ARCHIVE_RETRY) continue;
    // Warnings are accepted; only the failure codes below ARCHIVE_WARN end the read.
    if (r < ARCHIVE_WARN) return fail(archive_error(handle_.get(), "an unreadable entry"));
    // A hard link's header carries no data of its own.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    TarEntry out;
    out.name = last_component(archive_entry_pathname(entry));
    // A header with no size, or a negative one, leaves the size unknown, so only the running count
    // bounds the copy.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
      out.size = static_cast<uint64_t>(archive_entry_size(entry));
    size_ = out.size;
    return out;
  }
}

Result<void> TarReader::copy_entry(PartFile& part, std::string_view name, uint64_t bound, const std::string& reading,
                                   const std::string& writing) {
  // A header size over the bound fails before any byte is read: 10,000 against 8,192 fails at
  // once.
  if (size_ && *size_ > bound) return fail(wrong_size_text(name, *size_, bound));
  std::array<uint8_t, kPiece> piece;
  uint64_t copied = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(handle_.get(), piece.data(), piece.size());
    if (n == ARCHIVE_RETRY) continue;
    if (n < 0) return in_words(fail(archive_error(handle_.get(), "the entry could not be read")), reading);
    if (n == 0) return {};
    copied += static_cast<uint64_t>(n);
    // Checked before writing, so no more than `bound` bytes ever reach the part file.
    if (copied > bound) return fail(wrong_size_text(name, copied, bound));
    MORVEL_TRY_VOID(in_words(part.write(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n))), writing));
  }
}

}  // namespace morvel::scan

namespace morvel::scan {

Result<void> install_entry(TarReader& tar, const std::filesystem::path& folder, std::string_view name,
                           std::string_view sha256, uint64_t size, const EntryTexts& texts) {
  MORVEL_TRY(PartFile part, PartFile::create(folder, name));
  // An empty writing text stays empty, so in_words keeps the bare error rather than just a path.
  const std::string writing = texts.writing.empty() ? "" : texts.writing + " " + part.path().string();
  MORVEL_TRY_VOID(tar.copy_entry(part, name, size, texts.reading, writing));
  MORVEL_TRY_VOID(in_words(part.close(), writing));
  // The hash is taken from the closed file on disk, after every byte has been written.
  MORVEL_TRY(std::string digest, sha256_file(part.path()));
  if (digest != sha256)
    return fail(std::string(name) + std::string(texts.mismatch) + " hashed to " + digest + ", expected " +
                std::string(sha256));
  return in_words(part.place(folder / name), texts.placing);
}

}  // namespace morvel::scan
