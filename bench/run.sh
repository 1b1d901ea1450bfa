#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the whole benchmark: installs the timing tool when missing, makes the
# media (once), builds the harness and the command-line host, and prints raw
# medians, the table of ratios against the goals and the exact commands.
# Run after scripts/setup.sh:
#
#   bench/run.sh [--rounds N] [--long-rounds N] [--four-cpus 0-3] [--two-cpus 0-1]
#                [--only startup,cuts,probe,long,join,concurrency,builds,exact]
#
# VIDEOCUT_BENCH_MEDIA moves the media (default bench/media, about 6 GB);
# VIDEOCUT_BENCH_OUT the outputs (default MEDIA/out);
# VIDEOCUT_BENCH_BUILD the build tree (default build-bench) and
# VIDEOCUT_BENCH_BUNDLED_BUILD that of the bundled-FFmpeg build (default
# build-bench-bundled), whose FFmpeg is built once (VIDEOCUT_BENCH_FFMPEG_DIR
# reuses one built elsewhere).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
media="${VIDEOCUT_BENCH_MEDIA:-$here/media}"
build="${VIDEOCUT_BENCH_BUILD:-$root/build-bench}"
bundled_build="${VIDEOCUT_BENCH_BUNDLED_BUILD:-$root/build-bench-bundled}"
out="${VIDEOCUT_BENCH_OUT:-$media/out}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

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

# Media already made and checked are only read (another user may own them).
if [ ! -e "$media/checked" ]; then
  echo "[bench] making media in $media (once)" >&2
  VIDEOCUT_BENCH_MEDIA="$media" "$here/make_media.sh" >/dev/null
fi
# RelWithDebInfo (-O2 -g) is the project's default build; its symbols serve
# the profiles too.
# The installed sizes below install everything, the manual page too when
# help2man is there to make it.
build_targets() {  # build_targets BUILD
  local targets=(cut_harness videocut)
  ninja -C "$1" -t targets all | grep -q '^videocut_man_page:' && targets+=(videocut_man_page)
  cmake --build "$1" -j4 --target "${targets[@]}" >/dev/null
}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIDEOCUT_BUILD_TESTS=OFF >/dev/null
build_targets "$build"
bundled_options=(-DVIDEOCUT_FFMPEG=bundled -DVIDEOCUT_FFMPEG_JOBS=4)
[ -z "${VIDEOCUT_BENCH_FFMPEG_DIR:-}" ] ||
  bundled_options+=(-DVIDEOCUT_FFMPEG_DIR="$VIDEOCUT_BENCH_FFMPEG_DIR")
echo "[bench] building the bundled-FFmpeg library (its FFmpeg once)" >&2
cmake -S "$root" -B "$bundled_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIDEOCUT_BUILD_TESTS=OFF "${bundled_options[@]}" >/dev/null
build_targets "$bundled_build"
cc -O2 -o "$scratch/load_time" "$here/load_time.c" -ldl

# The installed library of each build: its size, unstripped (as installed)
# and stripped (cmake --install --strip), and the shared libraries it loads.
installed_sizes() {  # installed_sizes NAME BUILD
  local prefix="$scratch/install-$1" library
  cmake --install "$2" --prefix "$prefix" >/dev/null
  library=$(find "$prefix" -name 'libquillfen-videocut.so.*.*.*')
  cmake --install "$2" --prefix "$prefix-strip" --strip >/dev/null
  local loaded
  loaded=$(ldd "$library" | awk '$3 ~ /^\// {print $3}')
  printf '%-8s installed %6.2f MiB, stripped %6.2f MiB; loads %3d shared libraries, %6.1f MiB\n' \
    "$1" "$(stat -c %s "$library" | awk '{print $1 / 1048576}')" \
    "$(find "$prefix-strip" -name 'libquillfen-videocut.so.*.*.*' -exec stat -c %s {} + |
      awk '{print $1 / 1048576}')" \
    "$(echo "$loaded" | grep -c .)" \
    "$(echo "$loaded" | xargs stat -L -c %s | awk '{s += $1} END {print s / 1048576}')"
}

echo "# quillfen-videocut benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: nproc $(nproc); $(lscpu | sed -n 's/^Model name: *//p');" \
  "memory $(free -g | awk '/^Mem:/ {print $2}') GiB;" \
  "disk $(df -hP "$media" | awk 'NR==2 {print $1", "$2" total, "$4" free"}')," \
  "$(stat -f -c %T "$media"); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "kernel: $(uname -r); ffmpeg: $(ffmpeg -hide_banner -version | head -1);" \
  "$(hyperfine --version)"
echo
echo "## Installed library"
installed_sizes system "$build"
installed_sizes bundled "$bundled_build"
echo
mkdir -p "$out"
python3 "$here/measure.py" --harness "$build/bench/cut_harness" --cli "$build/tools/videocut" \
  --media "$media" --out "$out" --bundled-harness "$bundled_build/bench/cut_harness" \
  --load-time "$scratch/load_time" --system-library "$build/src/libquillfen-videocut.so.1" \
  --bundled-library "$bundled_build/src/libquillfen-videocut.so.1" "$@"
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
