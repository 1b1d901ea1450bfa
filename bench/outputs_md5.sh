#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints the md5 of every output of a set of cuts, and of each result report
# without its elapsed time and path, so that a change to the copy loop can be
# shown to leave every written and reported byte alone (Matroska outputs with
# their random UIDs blanked, see mkv_mask.py):
#
#   bench/outputs_md5.sh HARNESS >before.txt   (then rebuild)
#   bench/outputs_md5.sh HARNESS >after.txt && cmp before.txt after.txt
#
# Uses the media of make_media.sh ($VIDEOCUT_BENCH_MEDIA, default bench/media).
set -euo pipefail

harness="$1"
here="$(cd "$(dirname "$0")" && pwd)"
media="${VIDEOCUT_BENCH_MEDIA:-$here/media}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for input in ten.mp4 ten.mkv ten.ts; do
  for output in mp4 mkv ts; do
    for range in "120000 180000" "120000 420000" "0 -1" "1500 61700"; do
      out="$scratch/cut.$output"
      # shellcheck disable=SC2086
      report="$("$harness" cut $range "$media/$input" "$out" 2>/dev/null | grep -v '^timing ' |
        sed 's/,"elapsed_ms":[0-9]*//; s|"out_path":"[^"]*"||')"
      if [ "$output" = mkv ]; then
        sum="$(python3 "$here/mkv_mask.py" "$out")"
      else
        sum="$(md5sum <"$out" | cut -d' ' -f1)"
      fi
      echo "$input -> $output [$range]: $sum $(md5sum <<<"$report" | cut -d' ' -f1)"
      rm -f "$out"
    done
  done
  echo "$input probe: $("$harness" probe "$media/$input" | grep -v '^timing ' | md5sum | cut -d' ' -f1)"
done
