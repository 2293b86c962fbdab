/*
 * Reports a fault through a hook swapped atomically, or by a direct write to standard error when
 * none is set, then aborts.
 */
#include "core/fault.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/thread_name.h"

namespace morvel {
namespace {

void plain_report(std::string_view message, const std::source_location& where) {
  std::string text = "thread '" + thread_name() + "' panicked at " + where.file_name() + ":" +
                     std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                     std::string(message) + "\n";
  size_t off = 0;
  while (off < text.size()) {
    // Raw writes to descriptor 2 go on over partial writes and give up on any failure, since the
    // process aborts next.
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::atomic<FaultHook> g_hook{nullptr};

}  // namespace

void set_fault_hook(FaultHook hook) { g_hook.store(hook); }

void fault(std::string_view message, const std::source_location& where) {
  FaultHook hook = g_hook.load();
  (hook ? hook : plain_report)(message.empty() ? "a panic with no message" : message, where);
  std::abort();
}

}  // namespace morvel
