// How the keychain layer tells "there is no keychain here" from "the keychain
// failed" for a Secret Service error. Only the first lets the vault go without
// a keychain; the second must stop it, as the library key may be in there.
#pragma once

#include <glib.h>

namespace morvel::platform {

// True for a bus that is not there (no socket, connection refused) and for a
// bus with no keychain service on it; false for everything else, such as a
// bus that does not answer in time.
bool keychain_unreachable(const GError* e);

}  // namespace morvel::platform
