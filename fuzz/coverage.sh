#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Measures which lines of libavformat, libavcodec and the library a corpus
# reaches: builds the targets and FFmpeg with clang's source-based coverage
# (fuzz/instrumented_ffmpeg.sh coverage, cached in build/fuzz-ffmpeg-coverage/),
# runs every input of the corpora once and writes llvm-cov's report.
#
#   fuzz/coverage.sh REPORT_DIR [CORPUS_ROOT, default build/fuzz]
#
# CORPUS_ROOT holds corpus-probe_fuzzer/ and corpus-cut_fuzzer/ (as a run of
# fuzz/run.sh leaves them); the seeds in fuzz/corpus/ are always added.
# REPORT_DIR gets summary.txt (lines reached per directory), report.txt
# (llvm-cov report, per file) and the merged profile.
set -euo pipefail
cd "$(dirname "$0")/.."
report_dir=$1
corpus_root=${2:-build/fuzz}
jobs=${VIDEOCUT_JOBS:-$(nproc)}
targets=(probe_fuzzer cut_fuzzer)
build=build/fuzz/coverage
coverage_flags="-fprofile-instr-generate -fcoverage-mapping"

prefix=$(bash fuzz/instrumented_ffmpeg.sh coverage "$jobs")
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_FLAGS="$coverage_flags" -DCMAKE_CXX_FLAGS="$coverage_flags" \
  -DVIDEOCUT_WERROR=ON -DVIDEOCUT_BUILD_TESTS=OFF -DVIDEOCUT_FUZZ=ON \
  -DVIDEOCUT_FFMPEG=instrumented -DVIDEOCUT_FFMPEG_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

mkdir -p "$report_dir"
report_dir=$(cd "$report_dir" && pwd)
profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
for target in "${targets[@]}"; do
  corpora=(fuzz/corpus/"$target")
  [ -d "$corpus_root/corpus-$target" ] && corpora+=("$corpus_root/corpus-$target")
  # -runs=0: every input once, nothing mutated.
  TMPDIR=$profiles LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" \
    "$build/fuzz/$target" -runs=0 -timeout=10 "${corpora[@]}" >"$report_dir/$target.log" 2>&1
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$report_dir/merged.profdata"

objects=("$build/fuzz/probe_fuzzer" -object "$build/fuzz/cut_fuzzer")
llvm-cov report "${objects[@]}" -instr-profile="$report_dir/merged.profdata" \
  >"$report_dir/report.txt"
llvm-cov export "${objects[@]}" -instr-profile="$report_dir/merged.profdata" -summary-only \
  >"$report_dir/summary.json"
# Lines reached per directory (FFmpeg's two libraries and the library's own)
# and in the demuxers and muxers of the containers the library writes.
python3 - "$report_dir/summary.json" "$prefix/../src" "$PWD/src" >"$report_dir/summary.txt" <<'EOF'
import json, os, sys
summary, ffmpeg_src, library_src = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
directories = {"libavformat": ffmpeg_src + "/libavformat/",
               "libavcodec": ffmpeg_src + "/libavcodec/",
               "library (src/)": library_src + "/"}
containers = ["mov.c", "movenc.c", "matroskadec.c", "matroskaenc.c", "mpegts.c", "mpegtsenc.c"]
files = {"  libavformat/" + name: ffmpeg_src + "/libavformat/" + name for name in containers}
totals = {name: [0, 0] for name in list(directories) + list(files)}
for entry in json.load(open(summary))["data"][0]["files"]:
    path = os.path.realpath(entry["filename"])
    lines = entry["summary"]["lines"]
    for name in [n for n, d in directories.items() if path.startswith(d)] + \
                [n for n, f in files.items() if path == f]:
        totals[name][0] += lines["covered"]
        totals[name][1] += lines["count"]
for name, (covered, count) in totals.items():
    print(f"{name}: {covered} of {count} lines ({100.0 * covered / max(count, 1):.1f} %)")
EOF
cat "$report_dir/summary.txt"
