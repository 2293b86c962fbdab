#include "core/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

namespace morvel {
namespace {

thread_local std::optional<std::string> t_name;

// Cuts at a UTF-8 character boundary so the OS never sees half a character.
std::string os_name(const std::string& name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return name;
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

void set_thread_name(const std::string& name) {
  t_name = name;
  pthread_setname_np(pthread_self(), os_name(name).c_str());
}

std::string thread_name() {
  if (t_name) return *t_name;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  return "<unnamed>";
}

}  // namespace morvel
