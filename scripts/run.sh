#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: the agent
# on a small sample library, in stdio mode, asked to add the sample folder,
# search it once its photos are indexed, and quit. Its replies and events are
# printed as it writes them.
#
#   MORVEL_SAMPLE_DIR   the sample library's data folder (default /tmp/morvel-sample)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR"

DATA=${MORVEL_SAMPLE_DIR:-/tmp/morvel-sample}
PHOTOS="$DATA/photos"
mkdir -p "$DATA/cache" "$DATA/models" "$PHOTOS"
chmod 700 "$DATA"
# A few small photos to add; made once.
for photo in "beach:khaki:skyblue" "forest:darkgreen:olivedrab" "sunset:orange:purple"; do
  IFS=: read -r name top bottom <<<"$photo"
  [ -f "$PHOTOS/$name.jpg" ] || convert -size 320x240 "gradient:$top-$bottom" -quality 85 "$PHOTOS/$name.jpg"
done

echo "== the agent on $DATA (stdio mode)"
# The sample library keeps its key in its own folder, not in the keyring. The
# search is sent once the agent reports the added photos indexed, so that it
# answers from them; every line the agent writes is printed as it comes.
coproc AGENT {
  MORVEL_KEYRING=0 exec "$BUILD_DIR/agent/morvel-agent" \
    --index "$DATA/index.db" --cache "$DATA/cache" --models "$DATA/models" --places "$BUILD_DIR/places" \
    --log-level warn
}
# Kept apart: bash forgets the coprocess's variables once it has ended.
agent_pid=$AGENT_PID agent_in=${AGENT[1]} agent_out=${AGENT[0]}
send() { printf '%s\n' "$1" >&"$agent_in"; }
send "$(printf '{"id":1,"method":"addFolder","params":{"path":"%s"}}' "$PHOTOS")"
searched=0
while IFS= read -r -t 120 line <&"$agent_out"; do
  printf '%s\n' "$line"
  if [[ $searched == 0 && $line == *'"event":"progress"'* && $line == *'"complete":true'* && $line != *'"total":0'* ]]; then
    send '{"id":2,"method":"search","params":{"query":"beach"}}'
    searched=1
  elif [[ $line == '{"id":2,'* ]]; then
    send '{"id":3,"method":"quit"}'
  fi
done
# Should the agent fall silent, the end of its input stops it.
exec {agent_in}>&-
wait "$agent_pid"
