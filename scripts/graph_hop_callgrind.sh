#!/usr/bin/env bash
# Prints callgrind's instructions per hop of the whole-graph chain (a graph
# input stream, 10 pass-through nodes, an observed output stream), on the
# application thread and on a default executor of one worker, and the same
# chain on the flow graph when the benchmark was built with it.
#   scripts/graph_hop_callgrind.sh [BUILD_DIR] [--top N]
# BUILD_DIR (default build-release/) holds a Release build with
# -DQUORVANTA_BUILD_BENCHMARKS=ON. A hop is one packet through one node. With
# --top N the N costliest functions of each run follow, by their own
# instructions per hop.
set -euo pipefail
source "$(dirname "$0")/callgrind_common.sh"
# A thread's instructions are counted from the start of the program: the
# difference between a run of 40,000 and one of 20,000 packets is the cost of
# 20,000 packets on every thread, without the set-up.

run() {
  local label=$1 name=$2
  if ! "$program" --benchmark_list_tests --benchmark_filter="$name/20000/" |
      grep -q .; then
    return
  fi
  local small large
  small=$(total_of "$name/20000/" "$out/small")
  large=$(total_of "$name/40000/" "$out/large")
  local hops=$((20000 * 10))
  printf '%-28s %6d instructions per hop\n' "$label" \
    $(((large - small) / hops))
  if [ "$top" -gt 0 ]; then
    # Own instructions per hop of the costliest functions over the whole
    # 40,000-packet run (the set-up is under 1 % of it).
    callgrind_annotate "$out/large" 2>/dev/null |
      awk -v hops=$((40000 * 10)) -v top="$top" '
        /file:function/ { on = 1; next }
        on && NF >= 2 && n < top {
          ir = $1; gsub(",", "", ir)
          line = $0; sub(/^.*\?\?\?:/, "", line); sub(/^.*%\)  /, "", line)
          printf "    %7.1f  %s\n", ir / hops, substr(line, 1, 110); n++
        }'
  fi
}

run "graph, application thread" BM_GraphChain/0
run "graph, one worker" BM_GraphChain/1
run "flow graph, one thread" BM_TbbChain/0
run "flow graph, two threads" BM_TbbChain/1
