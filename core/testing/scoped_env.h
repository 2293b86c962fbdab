// An environment variable set (or removed) for as long as a test needs it,
// then put back as it was.
//
//   ScopedEnv off("MORVEL_KEYRING", "0");
//   ScopedEnv none("MORVEL_LOG", std::nullopt);
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace morvel::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace morvel::testing
