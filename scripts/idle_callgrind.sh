#!/usr/bin/env bash
# Prints callgrind's instructions per sample of the idle latency workload on
# the application thread (one packet at a time through the chain of 10
# pass-through nodes, inside WaitUntilIdle(), the graph idle between packets).
#   scripts/idle_callgrind.sh [BUILD_DIR] [--top N]
# BUILD_DIR (default build-release/) holds a Release build with
# -DQUORVANTA_BUILD_BENCHMARKS=ON. The figure is the difference between a run
# of 10,000 samples and one of 5,000, divided by 5,000. With --top N the N
# costliest functions of the difference follow, by their own instructions per
# sample. The form with one worker is left out: its benchmark thread spins on
# the observer's count, which under callgrind's one-thread-at-a-time
# scheduling takes a time slice per sample and counts only the spinning.
set -euo pipefail
source "$(dirname "$0")/callgrind_common.sh"

# Own instructions per function of a profile, as "count<TAB>name" lines.
functions_of() {
  callgrind_annotate --threshold=100 "$1" 2>/dev/null |
    awk '/file:function/ { on = 1; next }
      on && NF >= 2 {
        ir = $1; gsub(",", "", ir)
        line = $0; sub(/^.*\?\?\?:/, "", line); sub(/^.*%\)  /, "", line)
        sub(/^[^:]*:/, "", line)
        print ir "\t" line
      }'
}

run() {
  local label=$1 executor=$2
  local small large
  small=$(total_of "BM_GraphIdleSamples/$executor/5000/" "$out/small")
  large=$(total_of "BM_GraphIdleSamples/$executor/10000/" "$out/large")
  printf '%-28s %7d instructions per sample\n' "$label" \
    $(((large - small) / 5000))
  if [ "$top" -gt 0 ]; then
    functions_of "$out/small" >"$out/small.txt"
    functions_of "$out/large" >"$out/large.txt"
    awk -F'\t' -v top="$top" '
      FNR == NR { small[$2] += $1; next }
      { large[$2] += $1 }
      END {
        for (f in large) printf "%.1f\t%s\n", (large[f] - small[f]) / 5000, f
      }' "$out/small.txt" "$out/large.txt" |
      sort -t$'\t' -k1,1 -g -r | head -n "$top" |
      awk -F'\t' '{ printf "    %8.1f  %s\n", $1, substr($2, 1, 110) }'
  fi
}

run "application thread" 0
