#!/usr/bin/env bash
# Builds the tests with a sanitizer and runs them; any report fails the run.
#   scripts/sanitize.sh address [BUILD_DIR] [cmake -D options...]
#   scripts/sanitize.sh thread [BUILD_DIR] [cmake -D options...]
# address: AddressSanitizer with UndefinedBehaviorSanitizer (leaks included)
#   over the whole test suite; BUILD_DIR defaults to build-asan/.
# thread: ThreadSanitizer over the concurrency tests (see tsan_tests below);
#   BUILD_DIR defaults to build-tsan/.
# Both use Clang unless CC and CXX say otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: scripts/sanitize.sh address|thread [BUILD_DIR] [cmake options]}
shift
case "$kind" in
  address) build_dir=${1:-$root/build-asan} ;;
  thread) build_dir=${1:-$root/build-tsan} ;;
  *) echo "sanitize: unknown sanitizer '$kind' (address or thread)" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && shift
jobs=${QUORVANTA_JOBS:-$(nproc)}
export CC=${CC:-clang} CXX=${CXX:-clang++}

"$root/scripts/setup.sh" --tests

# The concurrency tests: those whose full name (suite.test) contains one of
# these words. A new test that starts threads joins by its name, e.g. a suite
# FooThreadsTest or a test ConcurrentAddsLoseNothing.
tsan_tests='Thread|Concurren|Parallel|Producer|Mutex|CondVar|Notification|Registry|Clock|Executor|Queue|Counter|StreamHandler|StreamManager|Scheduler|Graph|Tracer|Profiler'
tsan_excluded='_NOT_BUILT'

if [ "$kind" = address ]; then
  "$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON \
    -DQUORVANTA_SANITIZER=address "$@"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
  cd "$build_dir"
  ctest --output-on-failure -j "$jobs"
  exit 0
fi

# The dependency's synchronization types are built without ThreadSanitizer
# support: it cannot see their locking and reports races that are none.
if git -C "$root" grep -n -E \
     'absl::(Mutex|MutexLock|ReaderMutexLock|WriterMutexLock|ReleasableMutexLock|CondVar|Condition|Notification)\b|absl/synchronization/(mutex|notification)\.h' \
     -- 'quorvanta/*.h' 'quorvanta/*.cc' 'fuzz/*.cc' 'benchmarks/*.cc'; then
  echo "sanitize: the lines above use the dependency's mutexes, which ThreadSanitizer cannot see; use quorvanta/framework/deps/mutex.h and notification.h" >&2
  exit 1
fi
"$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON \
  -DQUORVANTA_SANITIZER=thread "$@"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
cd "$build_dir"
ctest --output-on-failure -j "$jobs" -R "$tsan_tests" -E "$tsan_excluded"
