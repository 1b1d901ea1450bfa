#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The suite on a newer toolchain: FFmpeg 7.1 and GCC 14, in a Debian trixie
# root made with debootstrap from Debian's archive. The root is cached in
# build/trixie-root and reused while its stamp says it is complete; the
# project is copied in, built with -Werror and its whole suite run inside.
# Needs root (debootstrap, mount, chroot).
#
#   scripts/lane_trixie.sh
#
# VIDEOCUT_TRIXIE_MIRROR overrides the archive (default: the first Debian
# archive this machine's apt uses); VIDEOCUT_JOBS the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

# In a mount namespace of its own the root's mounts are seen by nothing else
# and go with the script however it ends.
if [ -z "${VIDEOCUT_TRIXIE_NAMESPACE:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private env VIDEOCUT_TRIXIE_NAMESPACE=1 bash "$0" "$@"
fi

root=$PWD/build/trixie-root
jobs=${VIDEOCUT_JOBS:-$(nproc)}
# Written last, so a root whose set-up was interrupted is made again.
root_stamp=$root/.videocut-root-complete
# Holds the package list installed; a new list installs again.
packages_stamp=$root/.videocut-packages
# Inside the root.
project=/videocut/source
build=/videocut/build

# The Debian archive of this machine's apt sources, so the lane reaches the
# same archive as apt-get does here.
debian_mirror() {
  local uri
  uri=$(grep -hoE '^(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)https?://[^[:space:]]+/debian/?([[:space:]]|$)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
    2>/dev/null | grep -oE 'https?://[^[:space:]]+' | head -n 1) || true
  echo "${uri:-http://deb.debian.org/debian}"
}

mounted=()
# Unmounts everything this script mounted, newest first; runs on every exit.
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap unmount_all EXIT
# A signal ends the script through its exit, so the mounts go on every end.
trap 'exit 130' INT TERM HUP

mount_into_root() {  # mount_into_root TARGET MOUNT-ARGUMENTS...
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

# A run killed without its trap may have left a mount behind; never delete
# through one (a bound /dev is the machine's own).
refuse_if_mounted() {
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "lane_trixie: mounts left under $root; unmount them first:" >&2
    findmnt -rn -o TARGET | grep "^$root/" >&2
    return 1
  fi
}

mount_kernel_filesystems() {
  mount_into_root /proc -t proc proc
  mount_into_root /dev --bind /dev
  # What is mounted under the bound /dev stays out of the machine's /dev.
  mount --make-private "$root/dev"
  mount_into_root /dev/pts -t devpts devpts -o newinstance,ptmxmode=0666
  mount_into_root /dev/shm -t tmpfs tmpfs -o mode=1777
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

make_root() {
  [ -e "$root_stamp" ] && return 0
  local mirror=${VIDEOCUT_TRIXIE_MIRROR:-$(debian_mirror)}
  echo "-- debootstrap trixie from $mirror"
  refuse_if_mounted
  rm -rf --one-file-system "$root"
  mkdir -p "$root"
  local started=$SECONDS
  debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    trixie "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 30 "$root.debootstrap.log" >&2; return 1; }
  # No service starts inside the root while packages are installed.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  echo "-- debootstrap took $((SECONDS - started)) s"
  touch "$root_stamp"
}

install_packages() {
  local wanted
  wanted=$(bash scripts/setup.sh --build-packages)
  [ -e "$packages_stamp" ] && [ "$(cat "$packages_stamp")" = "$wanted" ] && return 0
  echo "-- installing the build and test packages in the root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  local started=$SECONDS
  # shellcheck disable=SC2086 # one package a word
  in_root sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends $(echo $wanted)" \
    >"$root.packages.log" 2>&1 || { tail -n 30 "$root.packages.log" >&2; return 1; }
  in_root apt-get clean
  echo "-- packages took $((SECONDS - started)) s"
  echo "$wanted" >"$packages_stamp"
}

# The working tree as it stands, without its builds and git data. The build
# directory inside the root is kept, so a second run builds only what changed.
copy_project() {
  rm -rf --one-file-system "$root$project"
  mkdir -p "$root$project"
  tar -C . --exclude=./build --exclude=./.git -cf - . | tar -C "$root$project" -xf -
}

build_and_test() {
  in_root sh -c "g++ --version | head -n 1 && pkg-config --modversion libavformat libavcodec libavutil"
  local started=$SECONDS
  in_root cmake -S "$project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVIDEOCUT_WERROR=ON -DCMAKE_C_COMPILER=gcc-14 -DCMAKE_CXX_COMPILER=g++-14 >/dev/null
  in_root cmake --build "$build" -j "$jobs"
  local built=$SECONDS
  in_root ctest --test-dir "$build" --output-on-failure -j "$jobs"
  echo "-- trixie: build $((built - started)) s, tests $((SECONDS - built)) s"
  [ "${VIDEOCUT_PRUNE_LANES:-0}" = 1 ] && rm -rf --one-file-system "$root$build"
  return 0
}

make_root
mount_kernel_filesystems
install_packages
copy_project
build_and_test
