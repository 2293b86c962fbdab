// Errors as values: every failure in the system travels as an `Error` holding a
// chain of short lowercase phrases, outermost first ("opening the index",
// "reading /x/index.db", "permission denied"). Its text joins them with ": ",
// which is what a reply's "error" carries and what "Error: " prints.
//
//   Result<Key> k = read_key(path);
//   if (!k) return fail_with(std::move(k.error()), "getting the library key");
//
// No exception crosses a module boundary: functions that can fail return
// `Result<T>` (std::expected<T, Error>).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace morvel {

class Error {
 public:
  explicit Error(std::string phrase) { chain_.push_back(std::move(phrase)); }

  // Wraps this error as the cause of a new, outer phrase.
  Error context(std::string phrase) && {
    chain_.insert(chain_.begin(), std::move(phrase));
    return std::move(*this);
  }
  Error context(std::string phrase) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(phrase));
  }

  // The outermost phrase.
  const std::string& phrase() const { return chain_.front(); }
  // The causes, outermost first, without the phrase itself.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // The innermost cause (the phrase itself when there is none).
  const std::string& root() const { return chain_.back(); }
  // Phrase and causes joined by ": ".
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // never empty
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string phrase) {
  return std::unexpected<Error>(Error(std::move(phrase)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_with(Error cause, std::string phrase) {
  return std::unexpected<Error>(std::move(cause).context(std::move(phrase)));
}

// Adds an outer phrase to a failed result; a success passes through.
template <typename T>
Result<T> with_context(Result<T> r, std::string phrase) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(phrase)));
  return r;
}

// The text printed when a program ends on an error: "Error: " and the phrase,
// then, when there are causes, an empty line, "Caused by:" and each cause
// indented on its own line.
std::string exit_report(const Error& error);

}  // namespace morvel

namespace morvel::detail {
inline Error with_phrase(Error error) { return error; }
inline Error with_phrase(Error error, std::string phrase) { return std::move(error).context(std::move(phrase)); }
}  // namespace morvel::detail

// Propagates a failure out of the enclosing function, which returns a Result;
// an optional last argument is the phrase that names what was being done,
// added in front of the failure (and built only when there is one).
//   MORVEL_TRY(auto rows, query(db));
//   MORVEL_TRY(auto key, read_file(path), "reading the library key from " + path);
//   MORVEL_TRY_VOID(write(db));   MORVEL_TRY_VOID(write(db), "saving the settings");
#define MORVEL_CONCAT_INNER(a, b) a##b
#define MORVEL_CONCAT(a, b) MORVEL_CONCAT_INNER(a, b)
#define MORVEL_TRY_IMPL(tmp, decl, expr, ...)                                                            \
  auto tmp = (expr);                                                                                     \
  if (!tmp)                                                                                              \
    return std::unexpected<::morvel::Error>(                                                             \
        ::morvel::detail::with_phrase(std::move(tmp.error()) __VA_OPT__(, ) __VA_ARGS__));               \
  decl = std::move(*tmp)
#define MORVEL_TRY(decl, ...) MORVEL_TRY_IMPL(MORVEL_CONCAT(morvel_try_, __LINE__), decl, __VA_ARGS__)
#define MORVEL_TRY_VOID_IMPL(expr, ...)                                                                  \
  do {                                                                                                   \
    auto morvel_try_v = (expr);                                                                          \
    if (!morvel_try_v)                                                                                   \
      return std::unexpected<::morvel::Error>(                                                           \
          ::morvel::detail::with_phrase(std::move(morvel_try_v.error()) __VA_OPT__(, ) __VA_ARGS__));    \
  } while (0)
#define MORVEL_TRY_VOID(...) MORVEL_TRY_VOID_IMPL(__VA_ARGS__)
