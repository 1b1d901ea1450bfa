#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that building, testing and running need.
# Safe to run again: it installs only what is missing.
#
#   scripts/setup.sh                    install what is missing, and the
#                                       browser check's node modules
#   scripts/setup.sh --build-packages   print the packages a build and the
#                                       suite need, one a line (the trixie
#                                       lane installs these in its root)
set -euo pipefail

# What building the project and running its suite need on any Debian release.
build_packages=(
  build-essential cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libgtest-dev python3 nlohmann-json3-dev help2man
  python3-venv python3-setuptools python3-wheel
  python3-distributed  # the Python binding's cut_many on a dask cluster, in its test
  # A second H.264 decoder (OpenH264, through GStreamer) for the exact starts
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # A second HEVC decoder (libde265, through tests/hevc_pictures.cpp)
  libde265-dev
)
# What only this machine's lanes need: the clang and fuzz lanes, the bundled
# FFmpeg and the root of the trixie lane.
host_packages=(
  clang libclang-rt-14-dev
  llvm  # llvm-profdata and llvm-cov for the fuzz coverage report (fuzz/coverage.sh)
  debootstrap
  nasm dpkg-dev zlib1g-dev  # the bundled FFmpeg (-DVIDEOCUT_FFMPEG=bundled)
  chromium  # plays exact starts in the browser check (tests/test_exact_players.cpp)
)
# The browser check drives Chromium from node; a machine whose node came from
# elsewhere with its own npm keeps it (Debian's npm would replace it).
command -v npm >/dev/null || host_packages+=(nodejs npm)

if [ "${1:-}" = --build-packages ]; then
  printf '%s\n' "${build_packages[@]}"
  exit 0
fi

install_missing_packages() {
  local missing=() package
  for package in "${build_packages[@]}" "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# playwright-core as locked in tests/browser, in build/browser (it downloads
# no browser: the check uses Debian's). Installed again only when the lock
# changed or the modules are incomplete.
install_browser_modules() {
  local source=tests/browser target=build/browser
  if cmp -s "$source/package-lock.json" "$target/package-lock.json" &&
    cmp -s "$source/package-lock.json" "$target/node_modules/.videocut-lock"; then
    return 0
  fi
  mkdir -p "$target"
  cp "$source/package.json" "$source/package-lock.json" "$target/"
  (cd "$target" && npm ci --no-audit --no-fund)
  cp "$source/package-lock.json" "$target/node_modules/.videocut-lock"
}

cd "$(dirname "$0")/.."
install_missing_packages
install_browser_modules
