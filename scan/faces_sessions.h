// What the face loader asks of each model before the pass may use it: a
// trial run on a blank input whose outputs are what the pass reads. A model
// that passes could still fail on a photo, which then fails that photo; one
// that does not would leave every photo marked done without faces.
#pragma once

#include "core/error.h"
#include "scan/faces.h"

namespace morvel::scan {

// The twelve outputs, each as long as its stride's anchors times 1 (cls,
// obj), 4 (bbox) or 10 (kps).
Result<void> check_face_detector(LockedSession& detector);

// "embedding" with 512 values.
Result<void> check_face_recogniser(LockedSession& recogniser);

}  // namespace morvel::scan
