// Internal faults: a broken invariant is reported once and ends the process.
// The report goes through a process-wide hook, which logging replaces at start
// with one that scrubs the text and names the thread; before that, a plain
// report is written to standard error.
//
//   if (!slot) fault("the index key was read before it was set");
#pragma once

#include <source_location>
#include <string_view>

namespace morvel {

// Writes the report of a fault; runs on the faulting thread.
using FaultHook = void (*)(std::string_view message, const std::source_location& where);

// Replaces the hook; nullptr restores the plain one.
void set_fault_hook(FaultHook hook);

// Reports the fault through the hook and aborts the process.
[[noreturn]] void fault(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace morvel
