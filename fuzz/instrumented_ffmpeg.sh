#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the FFmpeg that the fuzz targets link: the bundled build
# (scripts/bundled_ffmpeg.sh: Debian's source package of the system's FFmpeg,
# the same configure flags, static) compiled by clang with extra flags, so
# that libFuzzer's coverage and the sanitizers reach its demuxers, parsers,
# bitstream filters and muxers. Built once; a build whose flags, source and
# configure flags are unchanged is reused as it is.
#
#   fuzz/instrumented_ffmpeg.sh VARIANT JOBS
#
#   fuzz      build/fuzz-ffmpeg: -fsanitize=fuzzer-no-link,address,undefined
#   coverage  build/fuzz-ffmpeg-coverage: -fprofile-instr-generate
#             -fcoverage-mapping, for the llvm-cov report (fuzz/coverage.sh)
#
# Prints the install prefix. The build's output goes to WORK_DIR/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
variant=$1 jobs=$2

case $variant in
  fuzz)
    work_dir=build/fuzz-ffmpeg
    flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g"
    ;;
  coverage)
    work_dir=build/fuzz-ffmpeg-coverage
    flags="-fprofile-instr-generate -fcoverage-mapping"
    ;;
  *)
    echo "usage: $0 fuzz|coverage JOBS" >&2
    exit 2
    ;;
esac

mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
prefix=$work_dir/prefix
# FFmpeg's configure takes one compiler command; the flags ride on it, so its
# checks, every object and every test link see them.
compiler=$work_dir/cc
wrapper="#!/bin/sh
exec clang $flags \"\$@\""
if [ ! -f "$compiler" ] || [ "$(cat "$compiler")" != "$wrapper" ]; then
  printf '%s\n' "$wrapper" >"$compiler"
  chmod +x "$compiler"
  rm -f "$prefix/.videocut-ffmpeg-stamp"  # other flags: build again
fi

bash scripts/bundled_ffmpeg.sh "$work_dir" "$prefix" "$compiler" "$jobs"
echo "$prefix"
