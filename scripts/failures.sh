#!/usr/bin/env bash
# Prints, for each failed test of a ctest log (Testing/Temporary/LastTest.log),
# its name and the lines of its output around each GoogleTest failure.
set -euo pipefail
log=${1:?usage: failures.sh LastTest.log}
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; delete lines; next }
  { lines[++n] = $0 }
  /^Test Failed\./ {
    print "== " name
    shown = 0
    for (i = 1; i <= n && shown < 40; ++i) {
      if (lines[i] ~ /(Failure|\[  FAILED  \]|Expected|Which is|Value of|Actual|gave|error:)/) {
        for (j = (i > 1 ? i - 1 : 1); j <= i + 3 && j <= n && shown < 40; ++j) {
          if (!(j in printed)) { print "  " lines[j]; printed[j] = 1; ++shown }
        }
      }
    }
    delete printed
  }
' "$log"
