#include "scan/xmp.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "core/utf8.h"

namespace morvel::scan {
namespace {

bool is_xml_char(uint64_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether expat takes the reference "&body;": the five predefined names and
// numbers of characters XML allows.
bool reference_taken(std::string_view body) {
  if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot") return true;
  if (body.size() < 2 || body[0] != '#') return false;
  const bool hex = body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  return is_xml_char(value);
}

// Removes every reference expat would refuse (an unknown entity, a
// malformed number, a character XML does not allow), so such a reference
// adds nothing and reading goes on. Entities a document declares itself are
// removed too: they are never expanded.
std::string without_refused_references(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  for (size_t at = 0; at < xml.size();) {
    if (xml[at] != '&') {
      out += xml[at++];
      continue;
    }
    const size_t end = xml.find_first_of(";&< \t\r\n", at + 1);
    if (end == std::string_view::npos || xml[end] != ';' || end - at > 64) {
      out += xml[at++];  // not a reference at all: expat will say so
      continue;
    }
    const std::string_view body = xml.substr(at + 1, end - at - 1);
    if (reference_taken(body)) out.append(xml.substr(at, end - at + 1));
    at = end + 1;
  }
  return out;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

struct KeywordReader {
  std::string_view document;  // what expat reads, to tell an empty element by its own bytes
  XML_Parser parser = nullptr;
  int depth = 0;  // 0: outside any keyword list
  bool hierarchical = false;
  bool collecting = false;
  bool in_cdata = false;
  std::string text;
  std::vector<bool> empty_elements;  // one per open element: was its tag "<x/>"?
  std::vector<std::string> keywords;

  void add(std::string_view piece) {
    const std::string trimmed(trim_unicode_space(piece));
    if (trimmed.empty()) return;
    for (const auto& k : keywords)
      if (same_ignoring_ascii_case(k, trimmed)) return;
    keywords.push_back(trimmed);
  }

  bool tag_is_empty() const {
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    if (at < 0 || count < 2 || static_cast<size_t>(at) + count > document.size()) return false;
    return document.substr(static_cast<size_t>(at) + count - 2, 2) == "/>";
  }

  void start(const std::string& local) {
    const bool empty = tag_is_empty();
    empty_elements.push_back(empty);
    if (empty) return;
    if (local == "subject") {
      depth = 1;
      hierarchical = false;
    } else if (local == "hierarchicalSubject") {
      depth = 1;
      hierarchical = true;
    } else if (local == "li" && depth > 0) {
      text.clear();
      collecting = true;
    } else if (depth > 0) {
      ++depth;
    }
  }

  void end(const std::string& local) {
    const bool empty = !empty_elements.empty() && empty_elements.back();
    if (!empty_elements.empty()) empty_elements.pop_back();
    if (empty) return;
    if (local == "li") {
      if (!collecting) return;
      if (hierarchical) {
        for (size_t from = 0;;) {
          const size_t bar = text.find('|', from);
          add(std::string_view(text).substr(from, bar == std::string::npos ? std::string::npos : bar - from));
          if (bar == std::string::npos) break;
          from = bar + 1;
        }
      } else {
        add(text);
      }
      collecting = false;
      text.clear();
    } else if (local == "subject" || local == "hierarchicalSubject") {
      depth = 0;
    } else if (depth > 1) {
      --depth;
    }
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  static_cast<KeywordReader*>(data)->start(xml_local_name(name));
}
void XMLCALL on_end(void* data, const XML_Char* name) { static_cast<KeywordReader*>(data)->end(xml_local_name(name)); }
void XMLCALL on_text(void* data, const XML_Char* s, int length) {
  auto* r = static_cast<KeywordReader*>(data);
  if (r->collecting && !r->in_cdata) r->text.append(s, static_cast<size_t>(length));
}
void XMLCALL on_cdata_start(void* data) { static_cast<KeywordReader*>(data)->in_cdata = true; }
void XMLCALL on_cdata_end(void* data) { static_cast<KeywordReader*>(data)->in_cdata = false; }

int open_file(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Up to `limit` bytes from the start of the file; nothing when it cannot be
// opened or read.
std::optional<std::string> read_start(const std::filesystem::path& path, uint64_t limit) {
  const int fd = open_file(path);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  bool failed = false;
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min<uint64_t>(sizeof chunk, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return bytes;
}

bool is_regular_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> sidecar_of(const std::filesystem::path& photo) {
  const std::string ext = photo.has_extension() && is_valid_utf8(photo.extension().native())
                              ? photo.extension().native().substr(1)
                              : std::string();
  std::filesystem::path a = photo;
  a.replace_extension(ext + ".xmp");
  if (is_regular_following_links(a)) return a;
  std::filesystem::path b = photo;
  b.replace_extension("xmp");
  if (is_regular_following_links(b)) return b;
  return std::nullopt;
}

std::vector<std::string> sidecar_keywords(const std::filesystem::path& sidecar) {
  struct stat st {};
  if (::stat(sidecar.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kLargestSidecar) return {};
  auto text = read_start(sidecar, kLargestSidecar + 1);
  if (!text || text->size() > kLargestSidecar || !is_valid_utf8(*text)) return {};
  return parse_xmp_keywords(*text);
}

std::vector<std::string> packet_keywords(std::string_view head) {
  head = head.substr(0, kXmpSearchBytes);
  const size_t start = head.find("<x:xmpmeta");
  if (start == std::string_view::npos) return {};
  constexpr std::string_view kEnd = "</x:xmpmeta>";
  const size_t end = head.find(kEnd, start);
  if (end == std::string_view::npos) return {};
  const std::string_view packet = head.substr(start, end + kEnd.size() - start);
  if (!is_valid_utf8(packet)) return {};
  return parse_xmp_keywords(packet);
}

}  // namespace

std::string xml_local_name(std::string_view name) {
  const size_t colon = name.find(':');
  return utf8_lossy(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

std::vector<std::string> parse_xmp_keywords(std::string_view xml) {
  const std::string document = without_refused_references(xml);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                                 XML_ParserFree);
  if (!parser) return {};
  KeywordReader reader;
  reader.document = document;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
  // Keywords found before a reading error stay: the handlers ran as it read.
  (void)XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  return std::move(reader.keywords);
}

std::vector<std::string> photo_xmp_keywords(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  if (auto sidecar = sidecar_of(path)) {
    auto keywords = sidecar_keywords(*sidecar);
    if (!keywords.empty()) return keywords;
  }
  return packet_keywords(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> photo_xmp_keywords(const std::filesystem::path& path) {
  if (auto sidecar = sidecar_of(path)) {
    auto keywords = sidecar_keywords(*sidecar);
    if (!keywords.empty()) return keywords;
  }
  auto head = read_start(path, kXmpSearchBytes);
  return head ? packet_keywords(*head) : std::vector<std::string>{};
}

}  // namespace morvel::scan
