#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh [BUILD_DIR] [cmake -D options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests
build_dir=${1:-$root/build}
[ $# -gt 0 ] && shift
"$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON "$@"
cd "$build_dir"
ctest --output-on-failure -j "${QUORVANTA_JOBS:-$(nproc)}"
