#!/usr/bin/env bash
# Installs what is missing, builds the library and the demo program probegraph
# and runs it. The demo logs its ten packets through glog at INFO severity;
# they go to the terminal unless GLOG_logtostderr says otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=$root/build
"$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=OFF -- probegraph
GLOG_logtostderr=${GLOG_logtostderr:-1} exec "$build_dir/quorvanta/framework/probegraph"
