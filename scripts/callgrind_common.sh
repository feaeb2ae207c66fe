# Sourced by the scripts that count a benchmark's instructions under
# callgrind. Reads their arguments, [BUILD_DIR] [--top N], into `build_dir`
# (default build-release/, a Release build with
# -DQUORVANTA_BUILD_BENCHMARKS=ON) and `top`; sets `program` to its
# graph_benchmark and `out` to a scratch directory removed on exit.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build-release
top=0
while [ $# -gt 0 ]; do
  case $1 in
    --top) top=$2; shift 2 ;;
    *) build_dir=$1; shift ;;
  esac
done
program=$build_dir/benchmarks/graph_benchmark
if [ ! -x "$program" ]; then
  echo "no $program: build with -DCMAKE_BUILD_TYPE=Release -DQUORVANTA_BUILD_BENCHMARKS=ON" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Prints the instruction total of the benchmark `filter` under callgrind, and
# keeps its profile in `file`.
total_of() {
  local filter=$1 file=$2
  valgrind --tool=callgrind --callgrind-out-file="$file" \
    "$program" --benchmark_filter="$filter" >"$file.log" 2>&1 || {
    cat "$file.log" >&2
    exit 1
  }
  local total
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$file")
  if [ -z "$total" ]; then
    echo "no instruction total in the callgrind output" >&2
    exit 1
  fi
  echo "$total"
}
