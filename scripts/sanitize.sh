#!/usr/bin/env bash
# Builds the tests with a sanitizer and runs them; any report fails the run.
#   scripts/sanitize.sh address [BUILD_DIR] [cmake -D options...]
#   scripts/sanitize.sh thread [BUILD_DIR] [cmake -D options...]
# address: AddressSanitizer with UndefinedBehaviorSanitizer (leaks included)
#   over the whole test suite; BUILD_DIR defaults to build-asan/.
# thread: ThreadSanitizer over the concurrency tests; BUILD_DIR defaults to
#   build-tsan/. A test belongs to them when its suite name contains one of
#   the words in tsan_suites below (ThreadPoolTest, MonotonicClockThreadsTest,
#   FunctionRegistryConcurrencyTest, ...); death tests are left out, and the
#   JNI tests, whose virtual machine cannot run under ThreadSanitizer.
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

tsan_suites='Thread|Concurren|Producer|Mutex|CondVar|Notification|Registry|Clock|Executor|Queue|StreamHandler|StreamManager|Scheduler|Graph|Tracer|Profiler'
tsan_excluded='DeathTest\.|JNIEnv|JavaVm|JniUtil|_NOT_BUILT'
# Suites whose locking still goes through the synchronization types of the
# dependency, which is built without ThreadSanitizer support and so makes it
# report races that are none. They join the run by themselves once no
# source file names those types any more.
tsan_until_own_mutex='ThreadPool|FunctionRegistryConcurrency|InputStreamManager|StreamHandler|OutputStreamManager|Executor|CounterSet|Clock'

if [ "$kind" = address ]; then
  "$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON \
    -DQUORVANTA_SANITIZER=address "$@"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
  cd "$build_dir"
  ctest --output-on-failure -j "$jobs"
  exit 0
fi

"$root/scripts/build.sh" "$build_dir" -DQUORVANTA_BUILD_TESTS=ON \
  -DQUORVANTA_SANITIZER=thread "$@" -- \
  $(cmake --build "$build_dir" --target help | sed -n 's/^\([a-z_]*_tests\):.*/\1/p' | grep -v '^jni_tests$')
exclude=$tsan_excluded
if git -C "$root" grep -q -E \
     'absl::(Mutex|MutexLock|ReaderMutexLock|WriterMutexLock|CondVar|Notification)\b' \
     -- 'quorvanta/*.h' 'quorvanta/*.cc'; then
  echo "sanitize: dependency mutexes still in use; leaving out: $tsan_until_own_mutex"
  exclude="$exclude|($tsan_until_own_mutex)[A-Za-z]*Test\\."
fi
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$build_dir"
ctest --output-on-failure -j "$jobs" -R "($tsan_suites)[A-Za-z]*Test\\." -E "$exclude"
