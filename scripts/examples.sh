#!/usr/bin/env bash
# Installs the library into a private prefix and builds and runs examples/
# against it, as a user of the installed package would: once with CMake's
# find_package(Quorvanta CONFIG) and once with pkg-config.
#   scripts/examples.sh [BUILD_DIR]
# BUILD_DIR (default build/) is configured and built first; the prefix and
# the examples' builds go under BUILD_DIR/examples/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=${1:-$root/build}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
"$root/scripts/build.sh" "$build_dir"
work=$build_dir/examples
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
jobs=${QUORVANTA_JOBS:-$(nproc)}

echo "examples: CMake find_package(Quorvanta CONFIG)"
cmake -S "$root/examples" -B "$work/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" -j "$jobs"
(cd "$work/cmake" && ctest --output-on-failure -j "$jobs")

echo "examples: pkg-config quorvanta"
libdir=$(find "$prefix" -name libquorvanta.so -printf '%h\n' -quit)
export PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046
c++ -o "$work/running_sum_pkg_config" \
  "$root/examples/running_sum_main.cc" \
  "$root/examples/running_sum_calculator.cc" \
  $(pkg-config --cflags --libs quorvanta) -Wl,-rpath,"$libdir"
expected=$'1 101\n2 103\n3 106'
actual=$("$work/running_sum_pkg_config" "$root/examples/running_sum.pbtxt" 3)
if [ "$actual" != "$expected" ]; then
  printf 'examples: the pkg-config build printed\n%s\ninstead of\n%s\n' \
    "$actual" "$expected" >&2
  exit 1
fi
echo "examples: the installed command"
"$prefix/bin/quorvanta" validate "$root/examples/graphs/pass_through_chain.pbtxt" \
  "$root/examples/graphs/pass_through_pair.pbtxt"
