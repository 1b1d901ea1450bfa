#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the two libFuzzer targets through CMake with clang (the library's
# sources as src/CMakeLists.txt lists them; AddressSanitizer,
# UndefinedBehaviorSanitizer, leak detection) and runs both side by side,
# starting from the seed corpus in fuzz/corpus/.
#
#   fuzz/run.sh [seconds per target, default 60]
#
# FFmpeg is the instrumented build (fuzz/instrumented_ffmpeg.sh, cached in
# build/fuzz-ffmpeg/) when that is already built or VIDEOCUT_FUZZ_FFMPEG is
# 'instrumented' (then it is built first, which takes long); otherwise, or
# with VIDEOCUT_FUZZ_FFMPEG=system, the system's shared FFmpeg, which
# libFuzzer sees no coverage of.
#
# Exits non-zero when a target finds a crash, a hang, a leak or runs out of
# memory; the input that did it is left in build/fuzz/artifacts/. The grown
# corpus stays in build/fuzz/corpus-<target>/ and is reused by the next run.
# fuzz/README.md describes the long run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=${VIDEOCUT_JOBS:-$(nproc)}
out=build/fuzz
targets=(probe_fuzzer cut_fuzzer)
instrumented_stamp=build/fuzz-ffmpeg/prefix/.videocut-ffmpeg-stamp

ffmpeg_choice() {
  local choice=${VIDEOCUT_FUZZ_FFMPEG:-}
  if [ -z "$choice" ]; then
    if [ -f "$instrumented_stamp" ]; then choice=instrumented; else choice=system; fi
  fi
  case $choice in
    system | instrumented) echo "$choice" ;;
    *)
      echo "VIDEOCUT_FUZZ_FFMPEG is system or instrumented, not '$choice'" >&2
      exit 2
      ;;
  esac
}

# build FFMPEG: configures and builds build/fuzz/FFMPEG/; its targets are in fuzz/ there.
build() {
  local ffmpeg=$1
  local options=(-DVIDEOCUT_FFMPEG=system)
  if [ "$ffmpeg" = instrumented ]; then
    local prefix
    prefix=$(bash fuzz/instrumented_ffmpeg.sh fuzz "$jobs")
    options=(-DVIDEOCUT_FFMPEG=instrumented -DVIDEOCUT_FFMPEG_PREFIX="$prefix")
  fi
  cmake -S . -B "$out/$ffmpeg" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DVIDEOCUT_WERROR=ON -DVIDEOCUT_BUILD_TESTS=OFF -DVIDEOCUT_FUZZ=ON \
    -DVIDEOCUT_SANITIZE=fuzzer-no-link,address,undefined "${options[@]}" >/dev/null
  cmake --build "$out/$ffmpeg" -j "$jobs" --target "${targets[@]}" >/dev/null
}

# Runs one target; prints its executions and findings; fails on a finding.
run_target() {
  local target=$1
  local corpus=$out/corpus-$target
  mkdir -p "$corpus"
  local status=0
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$binaries/$target" "$corpus" "fuzz/corpus/$target" -max_total_time="$seconds" -timeout=10 \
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

ffmpeg=$(ffmpeg_choice)
echo "fuzzing with the $ffmpeg FFmpeg"
build "$ffmpeg"
binaries=$out/$ffmpeg/fuzz
mkdir -p "$out/artifacts"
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
