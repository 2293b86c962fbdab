// The JSON value type by name only, for headers that pass it through
// declarations: the full JSON library costs seconds per file that includes
// it, so a header includes this and the files that build or read values
// include "proto/message.h".
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace morvel::proto {

using Json = nlohmann::json;

}  // namespace morvel::proto
