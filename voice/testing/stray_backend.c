/* Stands in for a stray compute backend library left beside the helper: if
   it is ever opened, it leaves a marker file where MORVEL_STRAY_MARKER says. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void opened(void) {
  const char* path = getenv("MORVEL_STRAY_MARKER");
  if (!path) return;
  FILE* marker = fopen(path, "w");
  if (marker) fclose(marker);
}
