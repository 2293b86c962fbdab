// Trying the sound devices: a chime on the speakers ("testSpeaker") and a
// live level meter of the microphone ("testMicrophone"), each one helper
// process (the speech helper with --tone, the transcription helper with
// --meter) read by a thread of its own, with its progress published as
// "soundTest" events. Wake listening is paused while a test runs.
//
//   MORVEL_TRY_VOID(test_speaker(*watch));           // then {"playing": true}
//   MORVEL_TRY_VOID(test_microphone(*watch, true));  // then {"testing": true}
//
// What holds:
// - A test that fails after its helper was spawned kills and reaps it and
//   leaves wake listening as it was.
// - Every test that started pauses wake listening once and resumes it once,
//   when its helper's output ends.
// - One chime at a time: a speaker test asked for while one plays starts
//   nothing and succeeds.
// - A test helper still running `test_limit` after its start is killed and
//   reaped.
#pragma once

#include "agent/voice/sound.h"
#include "core/error.h"

namespace morvel::agent {

// Plays the chime on the output in use; succeeds once the helper runs.
// Fails with "the speech helper is missing", the system's refusal to start
// it, or "no stdout".
Result<void> test_speaker(SoundWatch& watch);

// Tells the meter started last to stop; then, when `on`, starts a new one.
// Fails with "the voice helper is missing", the system's refusal to start
// it, or "no stdout".
Result<void> test_microphone(SoundWatch& watch, bool on);

}  // namespace morvel::agent
