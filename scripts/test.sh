#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh [BUILD_DIR] [cmake -D options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
setup_args=(--tests)
for arg in "$@"; do
  [ "$arg" = "-DQUORVANTA_BUILD_BENCHMARKS=ON" ] && setup_args+=(--benchmarks)
done
"$root/scripts/setup.sh" "${setup_args[@]}"
build_dir=${1:-$root/build}
[ $# -gt 0 ] && shift
"$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON "$@"
cd "$build_dir"
ctest --output-on-failure -j "${QUORVANTA_JOBS:-$(nproc)}"
