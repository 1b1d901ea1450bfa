#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes the seed corpus in fuzz/corpus/: tiny files of the containers and
# codecs the library meets most, made by the ffmpeg tool, and for the cut
# target the same files with the bytes that choose a cut after them; then
# keeps only those that add coverage (libFuzzer's -merge=1) with the targets
# of TARGET_DIR, which should be the instrumented build's so that FFmpeg's
# coverage counts.
#
#   fuzz/make_seeds.sh [TARGET_DIR, default build/fuzz/instrumented/fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
target_dir=${1:-build/fuzz/instrumented/fuzz}
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
mkdir -p "$raw/media" "$raw/probe_fuzzer" "$raw/cut_fuzzer"

# Each a fraction of a second and a few kilobytes, so that mutations reach
# past the headers quickly.
make_media() {
  local dir=$raw/media
  local video="-f lavfi -i testsrc=size=32x32:rate=10:duration=0.4"
  local audio="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.4"
  local h264="-c:v libx264 -preset ultrafast -g 2 -bf 1 -pix_fmt yuv420p"
  local aac="-c:a aac -b:a 8k -ac 1"
  printf '1\n00:00:00,000 --> 00:00:00,300\nhi\n' >"$raw/cue.srt"
  printf '%s\n' ';FFMETADATA1' '[CHAPTER]' TIMEBASE=1/1000 START=0 END=200 title=one \
    '[CHAPTER]' TIMEBASE=1/1000 START=200 END=400 title=two >"$raw/chapters.txt"
  local name arguments
  while read -r name arguments; do
    # shellcheck disable=SC2086
    ffmpeg -nostdin -y -v error $arguments "$dir/$name"
  done <<EOF
h264_aac.mp4 $video $audio $h264 $aac
h264_aac_faststart.mp4 $video $audio $h264 $aac -movflags +faststart
h264_aac_fragmented.mp4 $video $audio $h264 $aac -movflags +frag_keyframe+empty_moov
h264_aac.mov $video $audio $h264 $aac
h264_aac_subtitle.mkv $video $audio -i $raw/cue.srt $h264 $aac -c:s srt
h264_aac_chapters.mkv $video $audio -i $raw/chapters.txt -map 0 -map 1 -map_chapters 2 $h264 $aac
h264_aac_chapters.mp4 $video $audio -i $raw/chapters.txt -map 0 -map 1 -map_chapters 2 $h264 $aac
h264_aac.ts $video $audio $h264 $aac
vp9_opus.webm $video $audio -c:v libvpx-vp9 -deadline realtime -g 2 -b:v 10k -c:a libopus -b:a 8k
vp8_vorbis.webm $video $audio -c:v libvpx -deadline realtime -g 2 -b:v 10k -c:a libvorbis -ac 1
mpeg4.avi $video -c:v mpeg4 -q:v 31
h264_mp3.mkv $video $audio $h264 -c:a libmp3lame -b:a 8k
pcm.wav $audio -c:a pcm_u8
EOF
}

# Playlists and scripts under a media file's name, which must open nothing
# they list, and a live playlist that never ends.
make_playlists() {
  local dir=$raw/probe_fuzzer
  printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n../secret.ts\n#EXT-X-ENDLIST\n' \
    >"$dir/playlist_relative.m3u8"
  printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/hostname\n' \
    >"$dir/playlist_live_url.m3u8"
  printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.mp4\n' >"$dir/master_self.m3u8"
  printf 'ffconcat version 1.0\nfile h264_aac.mp4\n' >"$dir/script.ffconcat"
}

# The cut target's choice bytes (cut_fuzzer.cpp): container index, start and
# length in ms (little-endian 16 bits each), cancel point.
byte() { printf '%b' "\\x$(printf %02x "$1")"; }
choice_bytes() {  # choice_bytes CONTAINER START_MS LENGTH_MS CANCEL
  byte "$1"
  byte $(($2 & 255)) && byte $(($2 >> 8))
  byte $(($3 & 255)) && byte $(($3 >> 8))
  byte "$4"
}

# Every input cut whole, into the containers in turn; the MP4 into each of
# them; starts past the first key frame with an end; cancels at once and
# half-way.
make_cut_seeds() {
  local media name index=0
  for media in "$raw"/media/*; do
    name=$(basename "$media")
    cp "$media" "$raw/probe_fuzzer/$name"
    { cat "$media" && choice_bytes $((index % 5)) 0 0 0; } >"$raw/cut_fuzzer/$name"
    index=$((index + 1))
  done
  local mp4=$raw/media/h264_aac.mp4 container
  for container in 0 1 2 3 4; do
    { cat "$mp4" && choice_bytes "$container" 0 0 0; } >"$raw/cut_fuzzer/h264_aac.mp4.$container"
  done
  for name in h264_aac.mp4 h264_aac_subtitle.mkv h264_aac_chapters.mkv vp9_opus.webm h264_aac.ts; do
    { cat "$raw/media/$name" && choice_bytes 0 250 100 0; } >"$raw/cut_fuzzer/$name.seek"
  done
  { cat "$mp4" && choice_bytes 1 0 0 1; } >"$raw/cut_fuzzer/h264_aac.mp4.cancel-at-once"
  { cat "$raw/media/h264_aac.ts" && choice_bytes 3 0 0 51; } \
    >"$raw/cut_fuzzer/h264_aac.ts.cancel-half-way"
}

make_media
make_playlists
make_cut_seeds
for target in probe_fuzzer cut_fuzzer; do
  # Inputs the fuzzer found stay: regression-* (kept for a fault they showed,
  # and cut by tests/test_bad_input.cpp) and found-* (reaching the library's
  # code that no recipe here reaches).
  mkdir -p "fuzz/corpus/$target"
  find "fuzz/corpus/$target" -maxdepth 1 -type f ! -name 'regression-*' ! -name 'found-*' -delete
  TMPDIR=$raw "$target_dir/$target" -merge=1 -entropic=0 "fuzz/corpus/$target" "$raw/$target" \
    >"$raw/$target.log" 2>&1 || {
    tail -n 20 "$raw/$target.log" >&2
    exit 1
  }
  echo "$target: $(ls "$raw/$target" | wc -l) made, $(ls "fuzz/corpus/$target" | wc -l) kept," \
    "$(du -sk "fuzz/corpus/$target" | cut -f1) KiB"
done
