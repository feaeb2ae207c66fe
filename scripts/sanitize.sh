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

"$root/scripts/setup.sh"

# The concurrency tests: those whose full name (suite.test) contains one of
# these words. A new test that starts threads joins by its name, e.g. a suite
# FooThreadsTest or a test ConcurrentAddsLoseNothing.
tsan_tests='Thread|Concurren|Parallel|Producer|Mutex|CondVar|Notification|Registry|Clock|Executor|Queue|Counter|StreamHandler|StreamManager|Scheduler|Graph|Tracer|Profiler|JNIEnv'
tsan_excluded='_NOT_BUILT'
# While some source file still locks with the synchronization types of the
# dependency, which is built without ThreadSanitizer support and so makes it
# report races that are none, only these suites run, which are clean with it.
# Once no file names those types any more, every test of tsan_tests runs.
tsan_before_own_mutex='^(MutexThreadsTest|MutexTest|MutexDeathTest|CondVarTest|CondVarThreadsTest|NotificationTest|NotificationThreadsTest|NotificationDeathTest|CounterSetTest|GraphRegistryTest|OutputStreamManagerTest|OutputStreamShardTest|RealClockTest|FunctionRegistryTest|GlobalFactoryRegistryTest|CalculatorRegistryTest|ValidatedGraphConfigTest)\.'

if [ "$kind" = address ]; then
  "$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON \
    -DQUORVANTA_SANITIZER=address "$@"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
  cd "$build_dir"
  ctest --output-on-failure -j "$jobs"
  exit 0
fi

"$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON \
  -DQUORVANTA_SANITIZER=thread "$@"
selected=$tsan_tests
if git -C "$root" grep -q -E \
     'absl::(Mutex|MutexLock|ReaderMutexLock|WriterMutexLock|CondVar|Notification)\b' \
     -- 'quorvanta/*.h' 'quorvanta/*.cc'; then
  echo "sanitize: dependency mutexes still in use; running only the suites clean with them"
  selected=$tsan_before_own_mutex
fi
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
cd "$build_dir"
ctest --output-on-failure -j "$jobs" -R "$selected" -E "$tsan_excluded"
