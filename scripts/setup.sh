#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any are missing.
#   scripts/setup.sh [--tests] [--benchmarks]
# With --tests, also what the tests run: Graphviz (the command's DOT output
# is drawn by its dot program) and Python 3 (it checks trace JSON files).
# With --benchmarks, also the flow-graph library the whole-graph benchmark is
# compared against. Idempotent: quiet and quick when everything is already
# present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang clang-format libclang-rt-dev
  libprotobuf-dev protobuf-compiler libabsl-dev
  libgoogle-glog-dev libgflags-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind
  openjdk-17-jdk-headless
)
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=(graphviz python3) ;;
    --benchmarks) packages+=(libtbb-dev) ;;
    *) echo "setup: unknown option '$arg' (--tests or --benchmarks)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "setup: missing packages (${missing[*]}) and no root or sudo to install them" >&2
    exit 1
  fi
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
       $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
         --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 </dev/null; then
  tail -n 20 "$log" >&2
  echo "setup: could not install ${missing[*]}; install them with apt-get and retry" >&2
  exit 1
fi
