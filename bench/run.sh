#!/usr/bin/env bash
# Runs the whole benchmark: installs the timing tool when missing, makes the
# media (once), builds the harness and the command-line host, and prints raw
# medians, the table of ratios against the goals and the exact commands.
# Run after scripts/setup.sh:
#
#   bench/run.sh [--rounds N] [--long-rounds N] [--four-cpus 0-3] [--two-cpus 0-1]
#                [--only startup,cuts,probe,long,concurrency]
#
# VIDEOCUT_BENCH_MEDIA moves the media (default bench/media, about 6 GB);
# VIDEOCUT_BENCH_BUILD the build tree (default build-bench).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
media="${VIDEOCUT_BENCH_MEDIA:-$here/media}"
build="${VIDEOCUT_BENCH_BUILD:-$root/build-bench}"

# Timings come from hyperfine and /usr/bin/time only.
needed=()
command -v hyperfine >/dev/null || needed+=(hyperfine)
[ -x /usr/bin/time ] || needed+=(time)
command -v taskset >/dev/null || needed+=(util-linux)
if [ ${#needed[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update >/dev/null
  $sudo apt-get install -y --no-install-recommends "${needed[@]}" >/dev/null
fi

echo "[bench] making media in $media (once)" >&2
VIDEOCUT_BENCH_MEDIA="$media" "$here/make_media.sh" >/dev/null
# RelWithDebInfo (-O2 -g) is the project's default build; its symbols serve
# the profiles too.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIDEOCUT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target cut_harness videocut >/dev/null

echo "# quillfen-videocut benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: nproc $(nproc); $(lscpu | sed -n 's/^Model name: *//p');" \
  "memory $(free -g | awk '/^Mem:/ {print $2}') GiB;" \
  "disk $(df -hP "$media" | awk 'NR==2 {print $1", "$2" total, "$4" free"}')," \
  "$(stat -f -c %T "$media"); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "kernel: $(uname -r); ffmpeg: $(ffmpeg -hide_banner -version | head -1);" \
  "$(hyperfine --version)"
echo
python3 "$here/measure.py" --harness "$build/bench/cut_harness" --cli "$build/tools/videocut" \
  --media "$media" "$@"
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
