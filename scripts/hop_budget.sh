#!/usr/bin/env bash
# Fails when one stream hop costs more instructions than its budget.
#   scripts/hop_budget.sh VALGRIND STREAM_HOP_COUNT BUDGET_ONE_MIRROR BUDGET_TWO_MIRRORS
# Counts with callgrind only inside StreamHop::RunHops, over a fixed number of
# hops after a warm-up, and prints the instructions per hop.
set -euo pipefail
valgrind=$1
program=$2
hops=20000
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
mirrors=1
for budget in "$3" "$4"; do
  "$valgrind" --tool=callgrind --callgrind-out-file="$out/hop.$mirrors" \
    --toggle-collect='quorvanta::testing::StreamHop::RunHops*' \
    "$program" "$mirrors" "$hops" >"$out/log.$mirrors" 2>&1 || {
    cat "$out/log.$mirrors" >&2
    exit 1
  }
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out/hop.$mirrors")
  if [ -z "$total" ]; then
    echo "no instruction total in the callgrind output" >&2
    exit 1
  fi
  per_hop=$((total / hops))
  echo "stream hop, $mirrors mirror(s): $per_hop instructions (budget $budget)"
  if [ "$per_hop" -gt "$budget" ]; then
    echo "over budget: $per_hop > $budget instructions per hop" >&2
    status=1
  fi
  mirrors=$((mirrors + 1))
done
exit $status
