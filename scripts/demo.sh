#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=$root/build
if [ -f "$root/quorvanta/framework/probegraph.cc" ]; then
  "$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=OFF -- probegraph
  exec "$build_dir/quorvanta/framework/probegraph"
fi
"$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=OFF -- quorvanta
lib=$(find "$build_dir" -name 'libquorvanta.so' -print -quit)
echo "Built $lib ($(du -h "$lib" | cut -f1)); the probegraph demo is not part of this build yet."
