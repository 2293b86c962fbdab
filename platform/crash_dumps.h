// Keeping a process's memory out of crash dumps. The agent holds the index
// and thumbnail keys, the account's tokens and the device's private key, and
// the shell is handed the thumbnail key; a core written when one of them
// crashes would hold them in the clear, in a file anyone who can read the
// crashed program's folder could take.
//
//   if (auto kept = keep_out_of_crash_dumps(); !kept) warn and go on;
#pragma once

#include "core/error.h"

namespace morvel::platform {

// From now on the process writes no core when it crashes, and other
// processes of the same account may not attach to it or read its memory.
// Call first thing in main, before any secret is read; programs it starts
// are dumpable again. The error is the system's text for why it could not.
Result<void> keep_out_of_crash_dumps();

}  // namespace morvel::platform
