#!/usr/bin/env bash
# Configures and builds the project with Ninja.
#   scripts/build.sh [BUILD_DIR] [cmake -D options...] [-- build targets...]
# BUILD_DIR defaults to build/. Extra arguments before "--" go to cmake's
# configure step, those after it name the targets to build (all by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
[ $# -gt 0 ] && shift
configure_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure_args+=("$1"); shift; done
[ $# -gt 0 ] && shift
targets=("$@")

cmake -S "$root" -B "$build_dir" -G Ninja "${configure_args[@]}" >/dev/null
jobs=${QUORVANTA_JOBS:-$(nproc)}
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j "$jobs"
fi
