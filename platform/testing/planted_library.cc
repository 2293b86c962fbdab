// A shared library that tells when its code ran: loading it sets
// MORVEL_PLANTED_LOADED in the environment, as planted code could do
// anything else with the account it runs as.
#include <stdlib.h>

__attribute__((constructor)) static void tell_it_ran() { ::setenv("MORVEL_PLANTED_LOADED", "1", 1); }
