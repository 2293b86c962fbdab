#include "agent/log/scrub.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"
#include "core/regex.h"
#include "core/fault.h"
#include "core/utf8.h"
#include "db/face.h"

namespace morvel::agent {
namespace {

// Stands for the rest of a text whose scrubbing hit the match effort bound:
// what could not be checked is not written.
constexpr std::string_view kWithheld = "[withheld]";

struct Rule {
  Regex re;
  bool keep_group1;         // the replacement starts with group 1
  std::string_view literal; // then this text
};

Regex must_compile(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  if (!re) fault("a scrub pattern");
  return std::move(*re);
}

struct Patterns {
  std::vector<Rule> rules;  // rules 1 to 13, in order
  Rule coordinates;         // 16
  Rule coordinate_fields;   // 17
  Regex path_start;         // 18
  Regex word_char;          // a Unicode letter or digit, or "_"
};

const Patterns& patterns() {
  static const Patterns p = [] {
    Patterns p{
        {},
        {must_compile(R"(-?\d{1,3}\.\d{3,},\s*-?\d{1,3}\.\d{3,})"), false, "[location]"},
        {must_compile(R"re((?i)\b((?:lat|lon|lng|latitude|longitude)"?\s*[=:]\s*)[^\s,;)}\]]+)re"), true,
         "[location]"},
        must_compile(R"re((^|[\s=("'])(/|~/))re"),
        must_compile(R"(\w)"),
    };
    const std::pair<std::string_view, std::pair<bool, std::string_view>> table[] = {
        // Secrets and tokens, told by their form.
        {R"((^|[^A-Za-z0-9_-])sk-[A-Za-z0-9_-]{8,})", {true, "[REDACTED_KEY]"}},
        {R"((^|[^A-Za-z0-9_-])xai-[A-Za-z0-9_-]{16,})", {true, "[REDACTED_KEY]"}},
        {R"(\bAIza[0-9A-Za-z_-]{35}\b)", {false, "[REDACTED_KEY]"}},
        {R"((?i)\b(bearer)\s+[A-Za-z0-9._~+/=-]{8,})", {true, " [REDACTED]"}},
        {R"(\bgh[pousr]_[A-Za-z0-9]{8,})", {false, "[REDACTED_KEY]"}},
        {R"(\bgithub_pat_[A-Za-z0-9_]{8,})", {false, "[REDACTED_KEY]"}},
        {R"(\bglpat-[A-Za-z0-9_-]{8,})", {false, "[REDACTED_KEY]"}},
        {R"(\bAKIA[0-9A-Z]{16}\b)", {false, "[REDACTED_KEY]"}},
        {R"(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})", {false, "[REDACTED_JWT]"}},
        {R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)",
         {false, "[REDACTED_PRIVATE_KEY]"}},
        {R"re((?i)((?:api[_-]?key|access[_-]?key|secret|token|passwd|password|credential|auth)[a-z0-9_-]*["']?\s*[=:]\s*["']?)[^\s"']{4,})re",
         {true, "[REDACTED]"}},
        // Personal data.
        {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})", {false, "[email]"}},
        {R"(\+\d(?:[ ()-]{0,2}\d){6,14}\b|\(\d{2,5}\)[ -]?\d{3,4}[ -]?\d{3,5}\b)", {false, "[phone]"}},
    };
    for (const auto& [pattern, repl] : table) p.rules.push_back({must_compile(pattern), repl.first, repl.second});
    return p;
  }();
  return p;
}

// Every non-overlapping match, left to right, replaced.
std::string replace_all(const Regex& re, std::string_view text, bool keep_group1, std::string_view literal) {
  std::string out;
  size_t pos = 0;
  Regex::Match m;
  while (pos <= text.size()) {
    auto outcome = re.find(text, pos, m);
    if (outcome == Regex::Outcome::NotFound) break;
    if (outcome == Regex::Outcome::Failed) return out.append(kWithheld);
    out.append(text.substr(pos, m.start - pos));
    if (keep_group1 && m.group_start[1] != std::string_view::npos)
      out.append(text.substr(m.group_start[1], m.group_end[1] - m.group_start[1]));
    out.append(literal);
    if (m.end == m.start) {  // an empty match moves on by one character
      if (m.end >= text.size()) {
        pos = text.size() + 1;
        break;
      }
      size_t next = m.end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text.substr(m.end, next - m.end));
      pos = next;
    } else {
      pos = m.end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool word_char_at(std::string_view text, size_t offset) {
  if (offset >= text.size()) return false;
  Regex::Match m;
  return patterns().word_char.find(text, offset, m, true) == Regex::Outcome::Found;
}

size_t prev_char_start(std::string_view text, size_t offset) {
  size_t k = offset - 1;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return k;
}

// Offset of the first white-space character at or after `from`, or the end.
size_t next_space(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    const size_t at = i;
    if (is_unicode_space(next_code_point(s, i))) return at;
  }
  return s.size();
}

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Rule 14: runs of digits and dots that are four parts of at most 255.
std::string scrub_ipv4(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!(text[i] >= '0' && text[i] <= '9')) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
    std::string_view cand = text.substr(i, j - i);
    size_t body = cand.find_last_not_of('.') + 1;
    std::string_view addr = cand.substr(0, body), dots = cand.substr(body);
    int parts = 0;
    bool ok = true;
    for (size_t p = 0; ok;) {
      size_t q = addr.find('.', p);
      std::string_view part = addr.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
      ok = !part.empty() && part.size() <= 3 && all_digits(part) && std::stoi(std::string(part)) <= 255;
      ++parts;
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    if (ok && parts == 4) out.append("[ip]").append(dots);
    else out.append(cand);
    i = j;
  }
  return out;
}

bool hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

bool is_ipv6(std::string_view c) {
  size_t parts = 1, longest = 0, run = 0;
  bool any_part = false, letter = false;
  for (char ch : c) {
    if (ch == ':') {
      ++parts, run = 0;
    } else {
      any_part = true, longest = std::max(longest, ++run);
      if (!(ch >= '0' && ch <= '9')) letter = true;
    }
  }
  if (parts < 3 || longest > 4 || !any_part) return false;
  if (c.find(":::") != std::string_view::npos) return false;
  if (c.find("::") == std::string_view::npos && !letter) return false;
  if (c.starts_with(':') && !c.starts_with("::")) return false;
  if (c.ends_with(':') && !c.ends_with("::")) return false;
  return true;
}

// Rule 15: maximal runs of hex digits and colons holding a colon.
std::string scrub_ipv6(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!hex_or_colon(text[i])) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && hex_or_colon(text[j])) ++j;
    std::string_view cand = text.substr(i, j - i);
    bool replace = cand.find(':') != std::string_view::npos && is_ipv6(cand) &&
                   !(i > 0 && word_char_at(text, prev_char_start(text, i))) && !word_char_at(text, j);
    out.append(replace ? std::string_view("[ip]") : cand);
    i = j;
  }
  return out;
}

constexpr std::array<std::string_view, 34> kProgramFileExtensions = {
    "onnx", "ort", "bin", "gguf", "dylib", "so", "node", "log", "1", "sock", "key", "secret",
    "pub", "json", "sqlite", "sqlite-wal", "sqlite-shm", "db", "plist", "service", "desktop",
    "AppImage", "asar", "js", "mjs", "html", "css", "txt", "yml", "yaml", "wasm", "map", "lock", "part"};

std::string hash_file_name(std::string path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string_view name = std::string_view(path).substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return path;
  std::string_view ext = name.substr(dot + 1);
  if (std::ranges::find(kProgramFileExtensions, ext) != kProgramFileExtensions.end()) return path;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return path.substr(0, slash + 1) + hex + "." + std::string(ext);
}

std::string shorten_path(std::string_view path, const std::optional<std::string>& home) {
  if (home && path.starts_with(*home) && (path.size() == home->size() || path[home->size()] == '/'))
    return "~" + std::string(path.substr(home->size()));
  for (std::string_view root : {"/Users/", "/home/"}) {
    if (!path.starts_with(root)) continue;
    size_t end = path.find('/', root.size());
    if (end == root.size()) break;  // an empty account name
    if (end == std::string_view::npos) return "~";
    return "~/" + std::string(path.substr(end + 1));
  }
  return std::string(path);
}

// Rule 18: absolute and home-relative paths lose the home folder and have
// personal file names hashed.
std::string scrub_paths(std::string_view text, const std::optional<std::string>& home) {
  const Regex& start = patterns().path_start;
  std::string out;
  size_t pos = 0;
  Regex::Match m;
  while (pos < text.size()) {
    auto outcome = start.find(text, pos, m);
    if (outcome == Regex::Outcome::NotFound) break;
    if (outcome == Regex::Outcome::Failed) return out.append(kWithheld);
    size_t p = m.group_start[2];
    out.append(text.substr(pos, p - pos));
    std::string_view g1 = text.substr(m.group_start[1], m.group_end[1] - m.group_start[1]);
    bool quoted = g1 == "\"" || g1 == "'";
    size_t end;
    if (quoted) {
      end = p;
      while (end < text.size() && text[end] != g1[0]) end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
    } else {
      end = next_space(text, p);
      while (end > p && std::string_view("]}),.:;").find(text[end - 1]) != std::string_view::npos) --end;
    }
    out.append(hash_file_name(shorten_path(text.substr(p, end - p), home)));
    pos = end;
    if (!quoted && end < text.size()) {
      size_t stop = next_space(text, end);
      out.append(text.substr(end, stop - end));
      pos = stop;
    }
    if (pos == p) {  // never loop on the same place
      out += text[pos++];
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::shared_mutex g_names_lock;
std::shared_ptr<const NamesMatcher> g_names;

const std::optional<std::string>& scrub_home() {
  static const std::optional<std::string> home = scrub_home_from(std::getenv("HOME"));
  return home;
}

}  // namespace

class NamesMatcher {
 public:
  struct One {
    std::optional<Regex> re;
    std::string literal;  // used when even one name's pattern does not compile
  };
  std::optional<Regex> combined;
  std::vector<One> each;  // in list order, when the combined pattern failed

  std::string apply(std::string_view text) const;
};

std::string NamesMatcher::apply(std::string_view text) const {
  if (combined) return replace_all(*combined, text, false, "[person]");
  // Leftmost match over all names, the earlier name first on a tie, as one
  // alternation would give. Each name's next match is kept until passed.
  constexpr size_t kNone = std::string_view::npos;
  std::vector<std::pair<size_t, size_t>> next(each.size(), {kNone, kNone});
  std::vector<size_t> searched_from(each.size(), kNone);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t best = kNone;
    for (size_t k = 0; k < each.size(); ++k) {
      // A name with no match from an earlier place has none later either.
      if (searched_from[k] == kNone || (next[k].first != kNone && next[k].first < pos)) {
        searched_from[k] = pos;
        next[k] = {kNone, kNone};
        if (each[k].re) {
          Regex::Match m;
          auto o = each[k].re->find(text, pos, m);
          if (o == Regex::Outcome::Failed) return out.append(kWithheld);
          if (o == Regex::Outcome::Found && m.end > m.start) next[k] = {m.start, m.end};
        } else if (size_t f = text.find(each[k].literal, pos); f != kNone) {
          next[k] = {f, f + each[k].literal.size()};
        }
      }
      if (next[k].first != kNone && (best == kNone || next[k].first < next[best].first)) best = k;
    }
    if (best == kNone) break;
    out.append(text.substr(pos, next[best].first - pos)).append("[person]");
    pos = next[best].second;
  }
  return out.append(text.substr(pos));
}

std::shared_ptr<const NamesMatcher> build_names_matcher(const std::vector<std::string>& names) {
  std::vector<std::string> alternatives;
  std::vector<std::string> trimmed_names;
  for (const std::string& name : names) {
    const std::string valid = utf8_lossy(name);
    std::string_view t = trim_unicode_space(valid);
    if (t.empty()) continue;
    std::string alt;
    if (word_char_at(t, 0)) alt += "\\b";
    for (char c : t) {
      unsigned char u = static_cast<unsigned char>(c);
      // Every ASCII character that is not a letter or digit is escaped; PCRE2
      // takes "\" before any such character as that character itself.
      if (u < 0x80 && !std::isalnum(u)) alt += '\\';
      alt += c;
    }
    if (word_char_at(t, prev_char_start(t, t.size()))) alt += "\\b";
    alternatives.push_back(std::move(alt));
    trimmed_names.emplace_back(t);
  }
  if (alternatives.empty()) return nullptr;
  auto matcher = std::make_shared<NamesMatcher>();
  std::string pattern = "(?i)(?:";
  for (size_t k = 0; k < alternatives.size(); ++k) pattern += (k ? "|" : "") + alternatives[k];
  pattern += ")";
  matcher->combined = Regex::compile(pattern);
  if (!matcher->combined) {
    log_event(LogLevel::Warn, "morvel_agent",
              "the people's names pattern could not be built, so names are matched one by one",
              {field("names", static_cast<int64_t>(alternatives.size()))});
    for (size_t k = 0; k < alternatives.size(); ++k)
      matcher->each.push_back({Regex::compile("(?i)" + alternatives[k]), trimmed_names[k]});
  }
  return matcher;
}

bool names_matcher_is_fallback(const NamesMatcher& matcher) { return !matcher.combined; }

std::optional<std::string> scrub_home_from(const char* home_env) {
  if (!home_env) return std::nullopt;
  std::string home(home_env);
  if (!is_valid_utf8(home)) return std::nullopt;
  while (home.ends_with('/')) home.pop_back();
  if (home.size() <= 1) return std::nullopt;
  return home;
}

std::string apply_scrub_patterns(std::string_view input, const std::optional<std::string>& home,
                                 const NamesMatcher* names) {
  const Patterns& p = patterns();
  std::string text = utf8_lossy(input);
  for (const Rule& r : p.rules) text = replace_all(r.re, text, r.keep_group1, r.literal);
  text = scrub_ipv4(text);
  text = scrub_ipv6(text);
  text = replace_all(p.coordinates.re, text, false, p.coordinates.literal);
  text = replace_all(p.coordinate_fields.re, text, true, p.coordinate_fields.literal);
  text = scrub_paths(text, home);
  if (names) text = names->apply(text);
  return text;
}

std::string scrub_text(std::string_view text) {
  std::shared_lock lock(g_names_lock);
  return apply_scrub_patterns(text, scrub_home(), g_names.get());
}

void set_scrub_names(std::shared_ptr<const NamesMatcher> matcher) {
  std::unique_lock lock(g_names_lock);
  g_names = std::move(matcher);
}

std::optional<std::vector<std::string>> scrub_names_pattern(db::Connection& conn) {
  auto read = [&]() -> Result<std::vector<std::string>> {
    MORVEL_TRY(auto stmt, conn.prepare(
                              "SELECT g.id, g.name, COUNT(f.id) AS faces FROM face_group g "
                              "LEFT JOIN photo_face f ON f.group_id = g.id "
                              "GROUP BY g.id ORDER BY faces DESC, g.id"));
    MORVEL_TRY(auto groups, db::collect_rows(stmt, db::read_face_group_row));
    std::vector<std::string> names;
    for (auto& group : groups)
      if (group.name) names.push_back(std::move(*group.name));
    return names;
  };
  auto names = read();
  if (!names) {
    log_event(LogLevel::Warn, "morvel_agent", "the people's names for the log could not be read",
              {field_error("error", names.error())});
    return std::nullopt;
  }
  std::ranges::sort(*names);
  names->erase(std::unique(names->begin(), names->end()), names->end());
  auto matcher = build_names_matcher(*names);
  set_scrub_names(std::move(matcher));
  return std::move(*names);
}

void publish_log_names(const proto::OutputSender& out, const std::vector<std::string>& names) {
  proto::Json list = proto::Json::array();
  for (const std::string& n : names) list.push_back(utf8_lossy(n));
  proto::emit_event(out, "logNames", proto::Json{{"names", std::move(list)}});
}

void refresh_scrub_names(db::Connection& conn, const proto::OutputSender& out) {
  if (auto names = scrub_names_pattern(conn)) publish_log_names(out, *names);
}

}  // namespace morvel::agent
