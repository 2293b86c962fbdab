// Logical thread names. The OS keeps at most 15 bytes of a thread's name on
// Linux, so the full name ("indexing-inference") is kept in a thread-local for
// log lines and fault reports, and the OS gets its first 15 bytes.
//
//   std::thread([] { set_thread_name("thumbnailer"); ... });
#pragma once

#include <string>

namespace morvel {

// Names the calling thread. Call first thing in the thread's function.
void set_thread_name(const std::string& name);

// The calling thread's logical name: the name it was given; "main" for the
// process's first thread without one; "<unnamed>" for any other.
std::string thread_name();

}  // namespace morvel
