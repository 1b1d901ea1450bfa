#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a fresh prefix, then builds and runs a small outside
# C program against it, once through pkg-config and once through find_package.
# Only the prefix is on pkg-config's search path, so nothing of FFmpeg's
# development files is found. A bundled build (FFMPEG "bundled") must also
# load no FFmpeg library.
# usage: run.sh BUILD_DIR WORK_DIR LIBDIR C_COMPILER CMAKE [EXTRA_FLAGS [FFMPEG]]
set -euo pipefail
build_dir=$1 work_dir=$2 libdir=$3 cc=$4 cmake=$5 extra_flags=${6:-} ffmpeg=${7:-system}
source_dir=$(cd "$(dirname "$0")" && pwd)
prefix=$work_dir/prefix

rm -rf "$work_dir"
mkdir -p "$work_dir"
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work_dir/install.log"

# The SONAME chain, the header and a tool that runs without help.
for file in "$libdir/libquillfen-videocut.so" "$libdir/libquillfen-videocut.so.1" \
  include/videocut.h include/videocut_version.h bin/videocut \
  "$libdir/pkgconfig/quillfen-videocut.pc" \
  "$libdir/cmake/quillfen-videocut/quillfen-videocutConfig.cmake"; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
[ "$(readlink "$prefix/$libdir/libquillfen-videocut.so")" = libquillfen-videocut.so.1 ]
# The SONAME link leads to the file named for the full version.
real_name=$(readlink "$prefix/$libdir/libquillfen-videocut.so.1")
[[ $real_name == libquillfen-videocut.so.1.*.* && -f $prefix/$libdir/$real_name ]]
# The tool says which FFmpeg the library carries.
tool_version=$(env -u LD_LIBRARY_PATH "$prefix/bin/videocut" version)
echo "$tool_version"
grep -q "^FFmpeg: $ffmpeg[ ,]" <<<"$tool_version" ||
  { echo "videocut version does not name the $ffmpeg FFmpeg" >&2; exit 1; }
# The manual page comes with the tool wherever help2man could make it.
if command -v help2man >/dev/null && [ ! -e "$prefix/share/man/man1/videocut.1" ]; then
  echo "not installed: share/man/man1/videocut.1" >&2
  exit 1
fi

library=$prefix/$libdir/libquillfen-videocut.so.1
if [ "$ffmpeg" = bundled ]; then
  echo "== no FFmpeg library loaded"
  ldd "$library"
  if ldd "$library" | grep -E 'lib(av|sw|postproc)[a-z]*\.so'; then
    echo "the bundled library loads FFmpeg's shared libraries" >&2
    exit 1
  fi
fi

export LD_LIBRARY_PATH=$prefix/$libdir
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
unset PKG_CONFIG_PATH

echo "== through pkg-config"
[ "$(pkg-config --variable=ffmpeg quillfen-videocut)" = "$ffmpeg" ] ||
  { echo "the .pc file does not say ffmpeg=$ffmpeg" >&2; exit 1; }
pc_flags=$(pkg-config --cflags --libs quillfen-videocut)
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086 # the flags are words
"$cc" $extra_flags "$source_dir/consumer.c" $pc_flags -o "$work_dir/consumer-pkg-config"
"$work_dir/consumer-pkg-config"

echo "== through find_package"
"$cmake" -S "$source_dir" -B "$work_dir/find-package" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra_flags" -DEXPECTED_FFMPEG="$ffmpeg" \
  >"$work_dir/configure.log" 2>&1 || { cat "$work_dir/configure.log" >&2; exit 1; }
"$cmake" --build "$work_dir/find-package" >"$work_dir/build.log" 2>&1 ||
  { cat "$work_dir/build.log" >&2; exit 1; }
"$work_dir/find-package/consumer"
