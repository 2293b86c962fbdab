#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: the agent
# on a small sample library, with the inference runtime and the text models
# this machine has, in stdio mode. It is asked to add the sample folder, then,
# once every photo is indexed and its text read, four searches (a word printed
# in a photo, a place, a date phrase, a colour), and to quit. Every line the
# agent writes is printed as it comes; each answer gets a short line of its
# own ("=>") saying what was understood and what was found, and why.
#
#   MORVEL_SAMPLE_DIR   the sample library's data folder (default /tmp/morvel-sample)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR"

# Where the build found what the dependency script fetched.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
RUNTIME_LIBRARY=$(cache_value MORVEL_ONNXRUNTIME_LIBRARY)
OCR_DIR=$(cache_value MORVEL_OCR_MODELS_DIR)

DATA=${MORVEL_SAMPLE_DIR:-/tmp/morvel-sample}
PHOTOS="$DATA/photos"
MODELS="$DATA/models"
mkdir -p "$DATA/cache" "$MODELS/runtime" "$PHOTOS"
chmod 700 "$DATA"

# The agent on the sample library, as the README starts it on one's own
# photos, in stdio mode. The sample keeps its key in its own folder, not in
# the keyring.
agent() {
  MORVEL_KEYRING=0 "$BUILD_DIR/bin/morvel-agent" \
    --index "$DATA/index.db" --cache "$DATA/cache" --models "$MODELS" --places "$BUILD_DIR/places" \
    --log-level warn
}

echo "== models in $MODELS"
# The inference runtime: the agent loads it from the models folder's runtime/
# and has no way of its own to install it.
cmp -s "$RUNTIME_LIBRARY" "$MODELS/runtime/libonnxruntime.so" ||
  cp "$RUNTIME_LIBRARY" "$MODELS/runtime/libonnxruntime.so"
echo "inference runtime: $MODELS/runtime/libonnxruntime.so"
# The text detector, recogniser and key list, under their catalogue names.
TEXT_MODELS=(ppocr-v4-detect.onnx=ch_PP-OCRv4_det_infer.onnx ppocr-v4-recognise.onnx=ch_PP-OCRv4_rec_infer.onnx
  ppocr-keys-v1.txt=ppocr_keys_v1.txt)
# The agent's own installers (a fetch, or the models archive it expands at
# start) take only the published files, checked against the catalogue's
# digests; this machine has the same models in another export, from an npm
# package, which they would refuse. The text pass needs only the files, so
# they are placed directly, each whole or not at all.
for model in "${TEXT_MODELS[@]}"; do
  name=${model%%=*}
  if [ ! -f "$MODELS/$name" ]; then
    cp "$OCR_DIR/${model#*=}" "$MODELS/$name.part" && mv "$MODELS/$name.part" "$MODELS/$name"
  fi
  echo "text model: $MODELS/$name"
done

echo "== sample photos in $PHOTOS"
# Each is made once, in a folder of its own first, so that the photo folder
# never holds half a photo.
making="$DATA/making"
mkdir -p "$making"
# made NAME COMMAND...: runs the command, which writes $making/NAME, unless
# the photo is there already.
made() {
  local name=$1
  shift
  [ -f "$PHOTOS/$name" ] || { "$@" && mv "$making/$name" "$PHOTOS/$name"; }
  echo "$name"
}
# A photo with its capture time and position in EXIF, as a camera writes them.
with_exif() { # FILE DATE LAT LAT_REF LON LON_REF
  exiftool -q -overwrite_original -DateTimeOriginal="$2" \
    -GPSLatitude="$3" -GPSLatitudeRef="$4" -GPSLongitude="$5" -GPSLongitudeRef="$6" "$1"
}
sign() {
  convert -size 900x360 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf -pointsize 110 \
    -fill black -gravity center -annotate +0+0 "BEACH CAFE" -quality 90 "$making/sign.jpg"
}
# A phone's photo: HEIC, made by heif-enc, which keeps the JPEG's EXIF.
paris() {
  convert -size 640x480 gradient:lightsteelblue-tan -quality 90 "$making/terrace.jpg" &&
    with_exif "$making/terrace.jpg" "2023:07:14 18:30:00" 48.8584 N 2.2945 E &&
    heif-enc -q 80 -o "$making/terrace.heic" "$making/terrace.jpg" >/dev/null
}
sydney() {
  convert -size 640x480 gradient:skyblue-steelblue -quality 90 "$making/harbour.jpg" &&
    with_exif "$making/harbour.jpg" "2024:01:20 10:00:00" 33.8568 S 151.2153 E
}
red() {
  convert -size 640x480 "xc:rgb(205,20,30)" -fill "rgb(235,45,40)" -draw "circle 320,240 320,90" \
    -quality 90 "$making/poppies.jpg"
}
made sign.jpg sign
made terrace.heic paris
made harbour.jpg sydney
made poppies.jpg red
rm -rf "$making"
photo_count=$(find "$PHOTOS" -maxdepth 1 -type f | wc -l)

# A short line for a reply or an event: what was understood, what was found
# and why; how far indexing got.
describe() { # QUERY-or-"" LINE
  python3 - "$1" "$2" <<'EOF'
import json, sys
query, message = sys.argv[1], json.loads(sys.argv[2])
if "event" in message:
    d = message["data"]
    print(f'=> {d["total"]} photos: {d["indexed"]} indexed, {d["texted"]} read for text, {d["failed"]} failed')
elif "error" in message:
    print(f'=> "{query}": refused: {message["error"]}')
else:
    r = message["result"]
    understood = []
    if r["when"]:
        understood.append(f'the date "{r["when"]}"')
    if r["people"]:
        understood.append(f'{r["people"]} people')
    # A query of dates alone lists the photos of those dates, with no other reason.
    found = ", ".join(f'{p["name"]} ({", ".join(p["why"]) or "its date"})' for p in r["photos"]) or "nothing"
    understood = f' (understood: {" and ".join(understood)})' if understood else ""
    print(f'=> "{query}"{understood}: {r["matched"]} found: {found}')
EOF
}

echo "== the agent on $DATA (stdio mode)"
# The searches are sent once the agent reports every photo indexed and its
# text read, so that they answer from them.
QUERIES=("cafe" "in paris" "summer 2023" "red")
coproc AGENT { agent; }
# Kept apart: bash forgets the coprocess's variables once it has ended.
agent_pid=$AGENT_PID agent_in=${AGENT[1]} agent_out=${AGENT[0]}
send() { printf '%s\n' "$1" >&"$agent_in"; }
send "$(printf '{"id":1,"method":"addFolder","params":{"path":"%s"}}' "$PHOTOS")"
searched=0
last_id=$((${#QUERIES[@]} + 1))
while IFS= read -r -t 120 line <&"$agent_out"; do
  printf '%s\n' "$line"
  if [[ $searched == 0 && $line == *'"event":"progress"'* && $line == *'"complete":true'* &&
    $line =~ \"total\":$photo_count[,}] ]]; then
    describe "" "$line"
    for i in "${!QUERIES[@]}"; do
      send "$(printf '{"id":%d,"method":"search","params":{"query":"%s"}}' $((i + 2)) "${QUERIES[i]}")"
    done
    searched=1
  elif [[ $line =~ ^\{\"id\":([0-9]+), ]] && ((BASH_REMATCH[1] >= 2 && BASH_REMATCH[1] <= last_id)); then
    id=${BASH_REMATCH[1]}
    describe "${QUERIES[id - 2]}" "$line"
    if ((id == last_id)); then send "{\"id\":$((last_id + 1)),\"method\":\"quit\"}"; fi
  fi
done
# Should the agent fall silent, the end of its input stops it.
exec {agent_in}>&-
wait "$agent_pid"
