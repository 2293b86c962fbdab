// Fetching one model group on request: each missing file of the group is
// downloaded over HTTPS (redirects too, certificates checked), written
// under a part name of its own, checked against its catalogue size and
// digest, then renamed into place. Progress and the outcome go to clients
// as "models" events; when the group is complete the indexer is told to
// look again and, for the voice groups, wake listening may start.
//
//   spawn_model_fetch(fetch_models, ModelFetch{models, "faces", downloads, out, wake});
//   handler context: models = catalogue_model_services();
#pragma once

#include "agent/index/model_downloads.h"

namespace morvel::agent {

// The fetch thread's body. Publishes "fetching" (0 of the group's missing
// bytes first, then at most every 150 ms and after each file), then "done"
// or, at the first failure, "failed" with the error; files placed before a
// failure stay. A connection taking longer than the limit, a body slower
// than the limit, a body longer than the catalogue size (abandoned as soon
// as it passes it) and a body shorter than it all fail the file. Takes the
// group out of the download set before its last event, on every path.
void fetch_models(const ModelFetch& job);

// What fetchModels reaches the built-in catalogue, the inference runtime's
// folder and `fetch_models` through.
ModelServices catalogue_model_services();

}  // namespace morvel::agent
