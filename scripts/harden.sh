#!/usr/bin/env bash
# Long runs of the randomised graph tests of
# quorvanta/framework/calculator_graph_hardening_test.cc.
#   scripts/harden.sh [BUILD_DIR] [RUNS]
# BUILD_DIR (default build) must hold a built framework_tests; RUNS (default
# 5000) random graphs run in each property and fault test, seeds counted on
# from QUORVANTA_FIRST_SEED (default 1). The stress tests run 1000 cycles of
# one graph object and 100 graphs at once. A failure prints its seed; rerun it
# alone with QUORVANTA_PROPERTY_SEED=<seed>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
runs=${2:-5000}
export QUORVANTA_PROPERTY_RUNS=$runs
export QUORVANTA_STRESS_CYCLES=${QUORVANTA_STRESS_CYCLES:-1000}
export QUORVANTA_STRESS_GRAPHS=${QUORVANTA_STRESS_GRAPHS:-100}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/scripts/tsan.supp}
exec "$build_dir/quorvanta/framework/framework_tests" \
  --gtest_filter='GraphPropertyTest.*:GraphFaultTest.*:GraphStressTest.*'
