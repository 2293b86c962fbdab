// Face grouping's team of threads ("grouping-1", "grouping-2", …): the
// process-wide team of core/work_team.h under its name.
#pragma once

#include <cstddef>

#include "core/work_team.h"

namespace morvel::scan {

class WorkTeam : public morvel::WorkTeam {
 public:
  explicit WorkTeam(size_t members) : morvel::WorkTeam(members, "grouping") {}
};

}  // namespace morvel::scan
