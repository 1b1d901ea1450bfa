#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sets everything up and runs the whole test suite, with warnings as errors in
# every lane: the release build, the build with FFmpeg built in, a Release
# (-O3) build, a clang build, the AddressSanitizer+UndefinedBehaviorSanitizer
# lane (with the fault-injection seam built in, so its table runs there and
# leaks on every failure exit are caught), the ThreadSanitizer lane, the
# FFmpeg 7.1 / GCC 14 lane in a Debian trixie root (scripts/lane_trixie.sh),
# then a bounded run of both fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${VIDEOCUT_JOBS:-$(nproc)}  # e.g. VIDEOCUT_JOBS=6 on a shared machine
fuzz_seconds=60

lane() {  # lane NAME [cmake options...]
  local name=$1
  shift
  echo "== $name"
  local started=$SECONDS
  cmake -S . -B "build/$name" -G Ninja -DVIDEOCUT_WERROR=ON \
    -DVIDEOCUT_TEST_FIXTURES="$PWD/build/fixtures" "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  local built=$SECONDS
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs"
  echo "-- $name: build $((built - started)) s, tests $((SECONDS - built)) s"
  prune_lane "$name"
}

# With VIDEOCUT_PRUNE_LANES=1 (CI's fresh clone) a lane's build tree is removed
# once its tests passed, keeping the FFmpeg it built: the lanes' trees together
# take about 8 GB, and a fresh clone rebuilds them all anyway.
prune_lane() {
  [ "${VIDEOCUT_PRUNE_LANES:-0}" = 1 ] || return 0
  find "build/$1" -mindepth 1 -maxdepth 1 ! -name ffmpeg -exec rm -rf {} +
}

echo "-- free space under build/: $(df -h --output=avail . | tail -n 1 | tr -d ' ')"

lane release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# FFmpeg built into the library; that build is kept in build/bundled/ffmpeg.
lane bundled -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDEOCUT_FFMPEG=bundled \
  -DVIDEOCUT_FFMPEG_JOBS="$jobs"

# What packagers build: -O3, where GCC warns in ways -O2 does not.
lane release-o3 -DCMAKE_BUILD_TYPE=Release

# Everything with clang as well.
lane clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# The sanitizer settings reach the ffmpeg and ffprobe tools the tests start
# too; those are not instrumented and ignore them. No suppressions are used.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  lane asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDEOCUT_SANITIZE=address,undefined \
  -DVIDEOCUT_FAULT_INJECTION=ON

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  lane tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDEOCUT_SANITIZE=thread

# FFmpeg 7.1 and GCC 14, in a Debian trixie root cached under build/.
echo "== trixie"
bash scripts/lane_trixie.sh

echo "== fuzz"
bash fuzz/run.sh "$fuzz_seconds"
