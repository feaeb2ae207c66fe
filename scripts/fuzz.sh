#!/usr/bin/env bash
# Builds the libFuzzer programs under fuzz/ with Clang and runs each of them.
#   scripts/fuzz.sh [SECONDS] [FUZZER...]
# SECONDS (default 60) is the time per fuzzer; without names every fuzzer in
# fuzz/corpus/ runs, one after the other. Each starts from its seed corpus
# fuzz/corpus/<name>/ plus what earlier runs found (kept in
# $QUORVANTA_FUZZ_DIR/corpus/<name>/, default build-fuzz/). An input that makes
# a fuzzer fail (a crash, a sanitizer report, a leak, a hang past 25 s) is
# written to $QUORVANTA_FUZZ_DIR/artifacts/ and the script fails.
# QUORVANTA_FUZZ_WORKERS (default 1) runs that many processes per fuzzer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do fuzzers+=("$(basename "$dir")"); done
fi
build_dir=${QUORVANTA_FUZZ_DIR:-$root/build-fuzz}
workers=${QUORVANTA_FUZZ_WORKERS:-1}

"$root/scripts/setup.sh"
# A new build directory gets no tests; an existing one (such as the address
# sanitizer test build CI reuses) keeps its settings.
configure=(-DQUORVANTA_BUILD_FUZZERS=ON -DQUORVANTA_SANITIZER=address)
[ -f "$build_dir/CMakeCache.txt" ] || configure+=(-DQUORVANTA_BUILD_TESTS=OFF)
CC=${CC:-clang} CXX=${CXX:-clang++} "$root/scripts/build.sh" "$build_dir" \
  "${configure[@]}" -- "${fuzzers[@]}"

mkdir -p "$build_dir/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for name in "${fuzzers[@]}"; do
  work="$build_dir/corpus/$name"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560
        -max_len=4096 -print_final_stats=1
        -artifact_prefix="$build_dir/artifacts/$name-")
  [ "$workers" -gt 1 ] && args+=(-fork="$workers")
  echo "fuzz: $name for ${seconds}s"
  log="$build_dir/$name.log"
  if "$build_dir/fuzz/$name" "${args[@]}" "$work" "$root/fuzz/corpus/$name" \
       >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$log" | sed 's/^/fuzz:   /' || true
  else
    tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
