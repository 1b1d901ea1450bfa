#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the two libFuzzer targets with clang against the library's sources
# (AddressSanitizer, UndefinedBehaviorSanitizer, leak detection), makes a
# seed corpus of tiny media files and runs both targets side by side.
#
#   fuzz/run.sh [seconds per target, default 60]
#
# Exits non-zero when a target finds a crash, a hang, a leak or runs out of
# memory; the input that did it is left in build/fuzz/artifacts/. The grown
# corpus stays in build/fuzz/corpus-<target>/ and is reused by the next run.
# fuzz/README.md describes the long run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=build/fuzz
targets=(probe_fuzzer cut_fuzzer)
ffmpeg_libs=(libavformat libavcodec libavutil)
library_sources=(src/videocut.cpp src/probe.cpp src/cut_worker.cpp src/cut_media.cpp src/cut_start.cpp
  src/json_text.cpp src/io_guard.cpp)

mkdir -p "$out/obj" "$out/seeds" "$out/artifacts" "$out/include"

# The version header, written from the project's version as the CMake build does.
write_version_header() {
  local version major minor patch
  version=$(sed -n 's/^project(quillfen-videocut VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  IFS=. read -r major minor patch <<<"$version"
  sed -e "s/@PROJECT_VERSION_MAJOR@/$major/" -e "s/@PROJECT_VERSION_MINOR@/$minor/" \
    -e "s/@PROJECT_VERSION_PATCH@/$patch/" -e "s/@PROJECT_VERSION@/$version/" \
    include/videocut_version.h.in >"$out/include/videocut_version.h"
}

build() {
  write_version_header
  local flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -Iinclude -I"$out/include" -Isrc $(pkg-config --cflags "${ffmpeg_libs[@]}"))
  local objects=()
  for source in "${library_sources[@]}" "${targets[@]/#/fuzz/}"; do
    source=${source%.cpp}.cpp
    local object="$out/obj/$(basename "${source%.cpp}").o"
    objects+=("$object")
    clang++ "${flags[@]}" -c "$source" -o "$object" &
  done
  wait
  for target in "${targets[@]}"; do
    clang++ -fsanitize=fuzzer,address,undefined "$out/obj/$target.o" \
      "${objects[@]:0:${#library_sources[@]}}" \
      $(pkg-config --libs "${ffmpeg_libs[@]}") -lpthread -o "$out/$target"
  done
}

# Tiny files of the containers and codecs the library meets most: each a
# fraction of a second, so that mutations reach past the headers quickly.
make_seeds() {
  local dir=$out/seeds
  [ -e "$dir/.complete-playlists" ] && return 0
  local video="-f lavfi -i testsrc=size=64x48:rate=10:duration=0.5"
  local audio="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5"
  local h264="-c:v libx264 -preset ultrafast -g 3 -bf 1 -pix_fmt yuv420p"
  printf '1\n00:00:00,000 --> 00:00:00,400\nhi\n' >"$dir/cue.srt"
  local seed
  while read -r seed arguments; do
    # shellcheck disable=SC2086
    ffmpeg -nostdin -y -v error $arguments "$dir/$seed"
  done <<EOF
h264_aac.mp4 $video $audio $h264 -c:a aac -b:a 16k
h264_aac_faststart.mp4 $video $audio $h264 -c:a aac -b:a 16k -movflags +faststart
h264_aac_subtitle.mkv $video $audio -i $dir/cue.srt $h264 -c:a aac -b:a 16k -c:s srt
h264_aac.ts $video $audio $h264 -c:a aac -b:a 16k
mpeg4_mp3.avi $video $audio -c:v mpeg4 -q:v 20 -c:a libmp3lame -b:a 8k
flv1_pcm.flv $video -c:v flv1 -q:v 20
pcm.wav $audio -c:a pcm_u8
EOF
  rm -f "$dir/cue.srt"
  # Playlists and scripts under a media file's name, which must open nothing
  # they list, and a live playlist that never ends.
  printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n../secret.ts\n#EXT-X-ENDLIST\n' \
    >"$dir/playlist_relative.m3u8"
  printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/hostname\n' \
    >"$dir/playlist_live_url.m3u8"
  printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.mp4\n' >"$dir/master_self.m3u8"
  printf 'ffconcat version 1.0\nfile h264_aac.mp4\n' >"$dir/script.ffconcat"
  touch "$dir/.complete-playlists"
}

# Runs one target; prints its executions and findings; fails on a finding.
run_target() {
  local target=$1
  local corpus=$out/corpus-$target
  mkdir -p "$corpus"
  local status=0
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/$target" "$corpus" "$out/seeds" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
    >"$out/$target.log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log")
  echo "$target: ${runs:-0} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs," \
    "exit $status"
  if [ "$status" -ne 0 ]; then
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error)|Test unit written" "$out/$target.log" >&2 || true
  fi
  return "$status"
}

build
make_seeds
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
