/*
 * Runs one function on every member of a fixed set of threads at once, as often as asked. The
 * constructor starts the helpers, which wait in helper_loop. run publishes the body under lock_,
 * moves generation_ on and wakes them, runs member 0 on the calling thread, then waits until
 * unfinished_ reaches zero. The destructor sets stopping_, wakes the helpers and joins them.
 */
#include "core/work_team.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/thread_name.h"

namespace morvel {

WorkTeam::WorkTeam(size_t members, std::string name) : name_(std::move(name)) {
  for (size_t member = 1; member < members; ++member) {
    try {
      helpers_.emplace_back([this, member] { helper_loop(member); });
    } catch (const std::system_error&) {
      break;  // the team works with the members it has
    }
  }
}

WorkTeam::~WorkTeam() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void WorkTeam::run(const std::function<void(size_t)>& body) {
  {
    std::lock_guard guard(lock_);
    body_ = &body;
    unfinished_ = helpers_.size();
    ++generation_;
  }
  wake_.notify_all();
  body(0);
  std::unique_lock guard(lock_);
  // body_ points at the caller's function, so run must not return before every helper has finished
  // calling it.
  finished_.wait(guard, [&] { return unfinished_ == 0; });
  body_ = nullptr;
}

void WorkTeam::helper_loop(size_t member) {
  set_thread_name(name_ + "-" + std::to_string(member));
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(size_t)>* body = nullptr;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      body = body_;
    }
    (*body)(member);
    std::lock_guard guard(lock_);
    if (--unfinished_ == 0) finished_.notify_one();
  }
}

size_t WorkTeam::members_for(size_t items, size_t per_member) {
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(items / std::max<size_t>(per_member, 1), 1, processors);
}

}  // namespace morvel
