#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes the benchmark media: about 10 minutes of 1280x720 30 fps H.264 (key
# frame every 2 s, B-frames) with AAC stereo in MP4, Matroska and MPEG-TS,
# four distinct MP4 copies for the concurrent cuts, and a 2-hour MP4 when the
# disk has room. The video is encoded once as a 32 s segment and joined by
# stream copy; the audio is encoded over the whole length (cheap), so that no
# join repeats an audio timestamp through encoder priming.
#
# Media go to $VIDEOCUT_BENCH_MEDIA (default bench/media). Existing files are
# kept, so a second run costs nothing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
media="${VIDEOCUT_BENCH_MEDIA:-$here/media}"
segment_s=32
short_copies=19   # 19 x 32 s = 608 s
long_copies=225   # 225 x 32 s = 7200 s
threads=4
mkdir -p "$media"
cd "$media"

ff() { ffmpeg -hide_banner -nostdin -y -v error "$@"; }

if [ ! -s segment.mp4 ]; then
  # Film-grain noise keeps 4 Mb/s honest: a clean test pattern would be far
  # smaller than camera footage at the same settings.
  ff -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=12:allf=t" -t "$segment_s" \
    -c:v libx264 -preset veryfast -b:v 4M -maxrate 5M -bufsize 8M -g 60 -keyint_min 60 \
    -sc_threshold 0 -bf 3 -pix_fmt yuv420p -threads "$threads" -an segment.tmp.mp4
  mv segment.tmp.mp4 segment.mp4
fi

make_audio() {  # seconds, output
  [ -s "$2" ] && return
  ff -f lavfi -i "sine=frequency=440:sample_rate=48000,aformat=channel_layouts=stereo" -t "$1" \
    -c:a aac -b:a 128k "$2.tmp.m4a"
  mv "$2.tmp.m4a" "$2"
}

make_list() {  # copies, output
  : >"$2"
  for _ in $(seq "$1"); do
    printf "file 'segment.mp4'\nduration %s\n" "$segment_s" >>"$2"
  done
}

join() {  # list, audio, output
  [ -s "$3" ] && return
  local tmp="${3%.*}.tmp.${3##*.}"
  ff -f concat -safe 0 -i "$1" -i "$2" -map 0:v -map 1:a -c copy "$tmp"
  mv "$tmp" "$3"
}

make_audio $((segment_s * short_copies)) audio10.m4a
make_list "$short_copies" list10.txt
for container in mp4 mkv ts; do join list10.txt audio10.m4a "ten.$container"; done
for copy in 1 2 3 4; do
  [ -s "four$copy.mp4" ] || cp ten.mp4 "four$copy.mp4"
done

# The 2-hour file needs about 4 GB; leave 10 GB free besides.
needed_kb=$((14 * 1024 * 1024))
free_kb=$(df -Pk . | awk 'NR==2 {print $4}')
if [ -s long.mp4 ] || [ "$free_kb" -gt "$needed_kb" ]; then
  make_audio $((segment_s * long_copies)) audio120.m4a
  make_list "$long_copies" list120.txt
  join list120.txt audio120.m4a long.mp4
else
  echo "make_media: skipping the 2-hour MP4 (only $((free_kb / 1024)) MB free)" >&2
fi

# A join is clean when no stream repeats or reverses a dts.
check_monotonic() {
  local file="$1" stream
  for stream in v:0 a:0; do
    ffprobe -v error -select_streams "$stream" -show_entries packet=dts -of csv=p=0 "$file" |
      awk -v f="$file" -v s="$stream" \
        '$1 == "" || $1 == "N/A" {next} seen && $1 + 0 <= last {bad++} {last = $1 + 0; seen = 1} END {if (bad) {print f" "s": "bad" repeated dts"; exit 1}}'
  done
}
if [ ! -e checked ]; then
  for file in ten.mp4 ten.mkv ten.ts; do check_monotonic "$file"; done
  touch checked
fi
ls -l "$media"
