#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libgtest-dev python3
  clang libclang-rt-14-dev
  nlohmann-json3-dev help2man
  python3-venv python3-setuptools python3-wheel
  nasm dpkg-dev zlib1g-dev  # the bundled FFmpeg (-DVIDEOCUT_FFMPEG=bundled)
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
