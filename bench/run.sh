#!/usr/bin/env bash
# Runs the whole benchmark: makes the media (once), builds the harness, and
# prints raw medians, the table of ratios against the goals and the exact
# commands. Run after scripts/setup.sh:
#
#   bench/run.sh [--rounds N] [--long-rounds N] [--four-cpus 0-3] [--two-cpus 0-1]
#
# VIDEOCUT_BENCH_MEDIA moves the media (default bench/media, about 5.5 GB);
# VIDEOCUT_BENCH_BUILD the build tree (default build-bench, Release).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
media="${VIDEOCUT_BENCH_MEDIA:-$here/media}"
build="${VIDEOCUT_BENCH_BUILD:-$root/build-bench}"

VIDEOCUT_BENCH_MEDIA="$media" "$here/make_media.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIDEOCUT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target cut_harness >/dev/null

echo "# quillfen-videocut benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: nproc $(nproc); $(lscpu | sed -n 's/^Model name: *//p');" \
  "memory $(free -g | awk '/^Mem:/ {print $2}') GiB;" \
  "disk $(df -hP "$media" | awk 'NR==2 {print $1", "$2" total, "$4" free"}')," \
  "$(stat -f -c %T "$media"); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ffmpeg: $(ffmpeg -hide_banner -version | head -1)"
echo
python3 "$here/measure.py" --harness "$build/bench/cut_harness" --media "$media" "$@"
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
