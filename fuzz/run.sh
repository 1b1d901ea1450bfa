#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the two libFuzzer targets through CMake with clang (the library's
# sources as src/CMakeLists.txt lists them; AddressSanitizer,
# UndefinedBehaviorSanitizer, leak detection) and runs both side by side,
# starting from the seed corpus in fuzz/corpus/.
#
#   fuzz/run.sh [SECONDS per target, default 60] [WORKERS per target, default 0]
#
# WORKERS > 0 is the long run (fuzz/README.md): that many fuzzer processes
# per target share one corpus, each picking up what the others add; one that
# stops at a crash, hang, leak or out-of-memory input (kept in the artifacts)
# is started again until the time is up. At the end the grown corpus is
# merged back into a minimal one.
#
# FFmpeg is the instrumented build (fuzz/instrumented_ffmpeg.sh, cached in
# build/fuzz-ffmpeg/) when that is already built or VIDEOCUT_FUZZ_FFMPEG is
# 'instrumented' (then it is built first, which takes long); otherwise, or
# with VIDEOCUT_FUZZ_FFMPEG=system, the system's shared FFmpeg, which
# libFuzzer sees no coverage of.
#
# Exits non-zero when a target finds a crash, a hang, a leak or runs out of
# memory, in the library or in the instrumented FFmpeg; the input that did it
# is left in WORK/artifacts/. Undefined behaviour inside FFmpeg is listed
# (WORK/<target>.ffmpeg-ub) but does not stop the run; inside the library it
# does. The grown corpus stays in WORK/corpus-<target>/ and is reused by the
# next run. WORK is build/fuzz, or VIDEOCUT_FUZZ_WORK.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
workers=${2:-0}
jobs=${VIDEOCUT_JOBS:-$(nproc)}
out=build/fuzz
work=${VIDEOCUT_FUZZ_WORK:-$out}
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

# What every run of a target is given.
fuzz_options() {  # fuzz_options TARGET
  local options=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$work/artifacts/$1-")
  # libFuzzer's entropic schedule weighs every feature of every run, and the
  # instrumented FFmpeg has hundreds of thousands (each input passes every
  # demuxer's probe): it runs at a tenth of the speed or less.
  [ "$ffmpeg" = instrumented ] && options+=(-entropic=0)
  printf '%s\n' "${options[@]}"
}

# The library is built to stop at its own undefined behaviour
# (-fno-sanitize-recover); FFmpeg's is reported and the run goes on.
fuzz() {  # fuzz TARGET LOG SECONDS OPTIONS...
  local target=$1 log=$2 time=$3
  shift 3
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$binaries/$target" "$work/corpus-$target" "fuzz/corpus/$target" -max_total_time="$time" \
    "$@" >"$log" 2>&1
}

# One worker of the long run: libFuzzer's plain mode on the shared corpus.
# Its fork mode starts a process for every job, which loads its share of the
# corpus again; from a grown corpus the plain process ran about twice as
# many inputs in the same time. A finding ends the process; the next one
# starts on the shared corpus with the time left.
# A new process replays the whole corpus before it fuzzes, and its time limit
# is not checked while it does: over a grown corpus (20000 cut inputs) that
# took 5 minutes, so none is started again in the last ones.
restart_margin=300

worker() {  # worker TARGET NUMBER OPTIONS...
  local target=$1 number=$2 deadline=$((SECONDS + seconds)) part=0
  shift 2
  while [ "$part" -eq 0 ] || [ $((deadline - SECONDS)) -gt "$restart_margin" ]; do
    part=$((part + 1))
    fuzz "$target" "$work/$target.worker$number.$part.log" $((deadline - SECONDS)) "$@" || true
    drop_findings_from_corpus "$target"
  done
}

# An input can join the corpus and later time out (on a loaded machine) or
# leak in another worker; every new process replays the corpus first and
# would stop at it again. Findings are named by the digest that names corpus
# inputs, so they leave the corpus by name (kept in the artifacts).
drop_findings_from_corpus() {  # drop_findings_from_corpus TARGET
  local finding
  for finding in "$work/artifacts/$1"-{crash,leak,timeout,oom}-*; do
    [ -e "$finding" ] && rm -f "$work/corpus-$1/${finding##*-}"
  done
  return 0
}

# Runs one target; prints its executions and findings; fails on a finding.
run_target() {
  local target=$1
  local corpus=$work/corpus-$target log=$work/$target.log
  mkdir -p "$corpus"
  local options
  mapfile -t options < <(fuzz_options "$target")
  local before status=0 started=$SECONDS
  before=$(artifact_count "$target")
  rm -f "$log" "$work/$target".worker*.log
  if [ "$workers" -gt 0 ]; then
    local pids=() number
    for number in $(seq "$workers"); do
      worker "$target" "$number" "${options[@]}" &
      pids+=($!)
    done
    wait "${pids[@]}"
  else
    fuzz "$target" "$log" "$seconds" "${options[@]}" || status=$?
  fi
  local runs=0 found elapsed=$((SECONDS - started)) part
  for part in "$log" "$work/$target".worker*.log; do
    [ -f "$part" ] && runs=$((runs + $(executions "$part")))
  done
  found=$(($(artifact_count "$target") - before))
  [ "$found" -gt 0 ] && [ "$status" -eq 0 ] && status=1
  [ "$workers" -gt 0 ] && minimise_corpus "$target"
  local ub=""
  if [ "$ffmpeg" = instrumented ]; then
    list_ffmpeg_ub "$target"
    ub=", $(wc -l <"$work/$target.ffmpeg-ub") sites of undefined behaviour in FFmpeg"
  fi
  echo "$target: $runs executions in ${elapsed} s, corpus $(ls "$corpus" | wc -l) inputs," \
    "$found findings$ub, exit $status"
  if [ "$status" -ne 0 ]; then
    grep -hE "^(==[0-9]+==ERROR|SUMMARY|.*runtime error)|Test unit written|CRASH|TIMEOUT|OOM" \
      "$work/$target".*log >&2 || true
  fi
  return "$status"
}

artifact_count() {  # artifact_count TARGET
  find "$work/artifacts" -maxdepth 1 -name "$1-*" | wc -l
}

# Executions of a run: libFuzzer's final count, or the last progress line's
# when it did not print one.
executions() {  # executions LOG
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$1" | tail -n 1)
  echo "${runs:-0}"
}

# The places in FFmpeg where the corpus meets undefined behaviour, one a
# line: every input run once more, since each process reports a site once.
list_ffmpeg_ub() {  # list_ffmpeg_ub TARGET
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=0 "$binaries/$1" -runs=0 -entropic=0 \
    "$work/corpus-$1" "fuzz/corpus/$1" >"$work/$1.replay.log" 2>&1 || true
  grep -ho "src/lib[a-z]*/[^ ]*: runtime error: .*" "$work/$1.replay.log" "$work/$1".*log |
    sed 's/0x[0-9a-f]*/ADDRESS/g' | sort -u >"$work/$1.ffmpeg-ub" || true
}

# The long run's workers add every new input to the corpus; keep only those
# that still add coverage.
minimise_corpus() {  # minimise_corpus TARGET
  local corpus=$work/corpus-$1 minimal=$work/corpus-$1.minimal
  rm -rf "$minimal"
  mkdir -p "$minimal"
  local options=()
  [ "$ffmpeg" = instrumented ] && options=(-entropic=0)
  if TMPDIR=$scratch "$binaries/$1" -merge=1 "${options[@]}" "$minimal" "$corpus" \
    >"$work/$1.merge.log" 2>&1; then
    rm -rf "$corpus"
    mv "$minimal" "$corpus"
  fi
}

ffmpeg=$(ffmpeg_choice)
echo "fuzzing with the $ffmpeg FFmpeg"
build "$ffmpeg"
binaries=$out/$ffmpeg/fuzz
mkdir -p "$work/artifacts"
# The inputs and outputs of every execution are scratch files: in memory
# where the system has a tmpfs for it (a corpus replayed 15 % faster there
# than on disk).
scratch_root=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
scratch=$(mktemp -d -p "$scratch_root")
trap 'rm -rf "$scratch"' EXIT
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
