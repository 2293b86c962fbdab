// A team of threads for work that needs all of them at once and in step,
// again and again (face grouping's distance scans and spanning tree, a
// content search's read-back), where a hand-out of one job at a time, or
// starting threads for each step, would cost more than the step itself. The
// calling thread is member 0; the others are named after the team ("grouping-1",
// "grouping-2", …) and live as long as the team.
//
//   WorkTeam team(WorkTeam::members_for(rows, 1024), "grouping");
//   team.run([&](size_t member) { scan_my_share(member, team.size()); });
//
// Threads inherit the priority of the thread that made the team (the
// indexer's lowered one, for face grouping).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvel {

class WorkTeam {
 public:
  // Starts up to `members - 1` threads named `name` and their member number;
  // fewer when the system refuses more, so size() may be smaller than asked
  // (at least 1).
  WorkTeam(size_t members, std::string name);
  ~WorkTeam();
  WorkTeam(const WorkTeam&) = delete;
  WorkTeam& operator=(const WorkTeam&) = delete;

  size_t size() const { return helpers_.size() + 1; }

  // Runs body(0) … body(size() − 1), each on its own member, and returns
  // once every member has returned. Not reentrant.
  void run(const std::function<void(size_t member)>& body);

  // How many members suit `items` units of work when each should have at
  // least `per_member` of them: between 1 and the processors online.
  static size_t members_for(size_t items, size_t per_member);

 private:
  void helper_loop(size_t member);

  const std::string name_;
  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(size_t)>* body_ = nullptr;
  uint64_t generation_ = 0;  // counts runs, so a helper joins each run once
  size_t unfinished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace morvel
