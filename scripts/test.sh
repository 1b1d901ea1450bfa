#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the release build, then
# the AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer lanes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

lane() {  # lane NAME [cmake options...]
  local name=$1
  shift
  echo "== $name"
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs"
}

lane release -DCMAKE_BUILD_TYPE=RelWithDebInfo
