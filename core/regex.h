// A small owning wrapper over PCRE2: Perl-like syntax with Unicode classes
// (UTF + UCP), leftmost-first alternation, JIT when the library has it, and a
// bound on the effort of every match so that no input (a log line to scrub,
// say) can make matching run away. A compiled pattern may be shared by
// threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvel {

class Regex {
 public:
  // Nothing when the pattern does not compile (for instance when it is larger
  // than the engine allows).
  static std::optional<Regex> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  enum class Outcome { Found, NotFound, Failed };
  struct Match {
    size_t start = 0, end = 0;  // the whole match, byte offsets
    // Group g's span; npos when it did not take part.
    size_t group_start[4]{}, group_end[4]{};
  };
  // Searches valid UTF-8 text from `offset`; `anchored` requires the match to
  // start there. Failed means the match effort bound was reached.
  Outcome find(std::string_view text, size_t offset, Match& m, bool anchored = false) const;

 private:
  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

}  // namespace morvel
