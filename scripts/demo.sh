#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The main job: sets up and builds everything, makes a 30 s sample clip, looks
# at it with the command-line host, cuts 9 s to 20 s out of it, and shows the
# result and ffprobe's independent view of the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/release
demo=build/demo
videocut=$build/tools/videocut
sample=$demo/sample-30s.mp4
cut=$demo/cut-9s-20s.mp4

echo "== build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "== sample: 30 s 1280x720 H.264 + AAC, a key frame every 2 s"
mkdir -p "$demo"
ffmpeg -nostdin -y -v error \
  -f lavfi -i testsrc=size=1280x720:rate=25:duration=30 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 \
  -c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
  -c:a aac -b:a 128k "$sample"
ls -l "$sample"

echo "== videocut probe --pretty $sample"
"$videocut" probe --pretty "$sample"

echo "== videocut keyframes $sample"
"$videocut" keyframes "$sample"

echo "== videocut cut $sample $cut --from 9 --to 20 --dry-run"
"$videocut" cut "$sample" "$cut" --from 9 --to 20 --dry-run

echo "== videocut cut $sample $cut --from 9 --to 20 -y --json"
"$videocut" cut "$sample" "$cut" --from 9 --to 20 -y --json

echo "== ffprobe's view of $cut"
ffprobe -v error -of default=noprint_wrappers=1 \
  -show_entries format=format_name,duration,size:stream=index,codec_type,codec_name,start_time,duration \
  "$cut"
echo "first video packets (pts_time, flags; K = key frame):"
ffprobe -v error -of csv=p=0 -select_streams v:0 -show_entries packet=pts_time,flags \
  -read_intervals "%+#3" "$cut"

# The same range from the picture asked for: into Matroska the pictures
# from 9 s up to the next key frame are encoded and the rest copied.
exact=$demo/exact-9s-20s.mkv
echo "== videocut cut $sample $exact --from 9 --to 20 --exact -y"
"$videocut" cut "$sample" "$exact" --from 9 --to 20 --exact -y
echo "ffprobe: pictures and first time of $exact"
ffprobe -v error -of default=noprint_wrappers=1 -count_frames -select_streams v:0 \
  -show_entries stream=nb_read_frames,start_time "$exact"
