#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the private FFmpeg that a bundled library carries: static, PIC, only
# what a stream copy and the probe need, installed into PREFIX. The source is
# Debian's source package of the FFmpeg the system build uses, fetched through
# an apt configuration of its own under WORK_DIR (the system's apt sources are
# left alone) and unpacked by dpkg-source, which checks the .dsc checksums; or
# a tarball given as SOURCE. A build whose stamp matches is reused as it is.
#
# usage: bundled_ffmpeg.sh WORK_DIR PREFIX CC JOBS [SOURCE]
# Everything it runs goes to WORK_DIR/build.log.
set -euo pipefail
work_dir=$1 prefix=$2 cc=$3 jobs=$4 source_tarball=${5:-}
script=$(readlink -f "$0")
mkdir -p "$work_dir" "$prefix"
work_dir=$(cd "$work_dir" && pwd)
prefix=$(cd "$prefix" && pwd)
log=$work_dir/build.log
stamp=$prefix/.videocut-ffmpeg-stamp
# Two build trees sharing one FFmpeg build take turns.
exec 9>"$work_dir/.lock"
flock 9

# Only what a stream copy and the probe use: every demuxer, muxer, parser and
# bitstream filter, FFmpeg's own decoders (stream information), the file and
# pipe protocols and the network protocols that need no outside library. No
# encoders, filters, devices, GPL parts or outside libraries except zlib
# (compressed Matroska tracks and MP4 headers).
configure_flags=(
  --disable-everything --disable-programs --disable-doc --disable-debug
  --disable-autodetect --enable-pic --enable-static --disable-shared
  --disable-avdevice --disable-swscale --disable-swresample --disable-avfilter
  --disable-postproc
  --enable-demuxers --enable-muxers --enable-parsers --enable-bsfs --enable-decoders
  --enable-network --enable-protocols --enable-zlib --enable-pthreads
)

source_version() {  # the Debian source version of the system's libavformat
  dpkg-query -W -f='${source:Version}' libavformat-dev
}

if [ -n "$source_tarball" ]; then
  source_id="tarball $(sha256sum "$source_tarball" | cut -d' ' -f1)"
else
  source_id="debian $(source_version)"
fi
key="$source_id|$cc|${configure_flags[*]}|$(sha256sum "$script" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  touch "$stamp"  # up to date, newer than this script
  exit 0
fi

: >"$log"
fail() {
  echo "bundled FFmpeg: $1 failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}
step() {  # step NAME COMMAND...: runs the command with its output in the log
  local name=$1
  shift
  echo "== $name: $*" >>"$log"
  "$@" >>"$log" 2>&1 || fail "$name"
}

# deb-src lines for the Debian suites the system installs from, so the source
# comes from the same mirror as the binaries.
write_apt_sources() {
  local list=$1 keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 'Origin: Debian' |
    sort -u | while read -r uri suite; do
    echo "deb-src [signed-by=$keyring] $uri $suite main"
  done >"$list"
  if [ ! -s "$list" ]; then
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    {
      echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename main"
      echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename-updates main"
      echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $codename-security main"
    } >"$list"
  fi
}

fetch_debian_source() {  # fetch_debian_source DEST
  local dest=$1 apt_dir=$work_dir/apt version
  version=$(source_version)
  rm -rf "$apt_dir" "$work_dir/download"
  mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" \
    "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work_dir/download"
  write_apt_sources "$apt_dir/etc/sources.list"
  cat "$apt_dir/etc/sources.list" >>"$log"
  local apt_options=(
    -o "Dir::Etc::sourcelist=$apt_dir/etc/sources.list"
    -o "Dir::Etc::sourceparts=$apt_dir/etc/sources.list.d"
    -o "Dir::Etc::preferencesparts=$apt_dir/etc/preferences.d"
    -o "Dir::State::lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
  )
  step "apt-get update" apt-get "${apt_options[@]}" update
  (cd "$work_dir/download" &&
    step "apt-get source" apt-get "${apt_options[@]}" source --download-only "ffmpeg=$version")
  local dsc
  dsc=$(ls "$work_dir"/download/ffmpeg_*.dsc)
  # Refuses to unpack when a file does not match the checksums of the .dsc.
  step "dpkg-source" dpkg-source --require-strong-checksums -x "$dsc" "$dest"
}

unpack_tarball() {  # unpack_tarball DEST
  local dest=$1
  mkdir -p "$dest"
  step "unpack $source_tarball" tar -xf "$source_tarball" -C "$dest" --strip-components=1
}

# The private copy is out of every host's reach, so no host could quieten it:
# it starts quiet and stays so, and the library writes no log.
make_quiet() {  # make_quiet SOURCE_DIR
  local file=$1/libavutil/log.c
  sed -i 's/^static int av_log_level = AV_LOG_INFO;$/static int av_log_level = AV_LOG_QUIET;/' "$file"
  grep -q '^static int av_log_level = AV_LOG_QUIET;$' "$file" ||
    fail "setting the default log level in $file"
}

src=$work_dir/src
obj=$work_dir/obj
rm -rf "$src" "$obj" "$prefix"
echo "bundled FFmpeg: building from $source_id on $jobs jobs (log: $log)" >&2
started=$(date +%s)
if [ -n "$source_tarball" ]; then
  unpack_tarball "$src"
else
  fetch_debian_source "$src"
fi
make_quiet "$src"
mkdir -p "$obj"
(cd "$obj" && step configure "$src/configure" --prefix="$prefix" --cc="$cc" "${configure_flags[@]}")
step make make -C "$obj" -j "$jobs"
step "make install" make -C "$obj" install
echo "$key" >"$stamp"
echo "bundled FFmpeg: built in $(($(date +%s) - started)) s" | tee -a "$log" >&2
