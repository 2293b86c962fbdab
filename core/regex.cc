#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

namespace morvel {
namespace {

// Per-match bounds: far above what any log line needs, far below a hang.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kHeapLimitKib = 64 * 1024;

// Match data, context and JIT stack are per thread: PCRE2 lets compiled
// patterns be shared, but not these.
struct ThreadMatchState {
  pcre2_match_data* data = pcre2_match_data_create(8, nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* jit = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  ThreadMatchState() {
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_heap_limit(ctx, kHeapLimitKib);
    if (jit) pcre2_jit_stack_assign(ctx, nullptr, jit);
  }
  ~ThreadMatchState() {
    pcre2_jit_stack_free(jit);
    pcre2_match_context_free(ctx);
    pcre2_match_data_free(data);
  }
};

ThreadMatchState& match_state() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
  if (!code) return std::nullopt;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  auto c = std::make_unique<Code>();
  c->code = code;
  return Regex(std::move(c));
}

Regex::Outcome Regex::find(std::string_view text, size_t offset, Match& m, bool anchored) const {
  ThreadMatchState& st = match_state();
  if (!st.data || !st.ctx) return Outcome::Failed;
  // The text was checked (or made) valid UTF-8 once by the caller.
  uint32_t opts = PCRE2_NO_UTF_CHECK | (anchored ? PCRE2_ANCHORED : 0);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                       opts, st.data, st.ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NotFound;
  if (rc < 0) return Outcome::Failed;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
  uint32_t pairs = pcre2_get_ovector_count(st.data);
  m.start = ov[0];
  m.end = ov[1];
  for (uint32_t g = 0; g < 4; ++g) {
    bool set = g < pairs && static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET;
    m.group_start[g] = set ? ov[2 * g] : std::string_view::npos;
    m.group_end[g] = set ? ov[2 * g + 1] : std::string_view::npos;
  }
  return Outcome::Found;
}

}  // namespace morvel
