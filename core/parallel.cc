/*
 * Starts a thread for each part after the first, runs part 0 on the caller, then runs on the
 * caller any part whose thread could not start, and joins every helper before returning.
 */
#include "core/parallel.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_name.h"

namespace morvel {

void run_in_parallel(size_t parts, const std::string& name, const std::function<void(size_t part)>& body) {
  std::vector<std::thread> helpers;
  std::vector<size_t> left_over;
  for (size_t part = 1; part < parts; ++part) {
    try {
      // `name` and `body` outlive these threads, because each helper is joined before the function
      // returns.
      helpers.emplace_back([&name, &body, part] {
        set_thread_name(name);
        body(part);
      });
    } catch (const std::system_error&) {
      // If the thread cannot start, the part is kept to run later on the caller.
      left_over.push_back(part);
    }
  }
  if (parts > 0) body(0);
  for (size_t part : left_over) body(part);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace morvel
