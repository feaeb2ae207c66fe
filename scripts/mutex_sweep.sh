#!/usr/bin/env bash
# Moves every use of the dependency's synchronization types to the project's
# own (quorvanta/framework/deps/mutex.h and notification.h), which
# ThreadSanitizer can see: renames absl::Mutex, MutexLock, ReaderMutexLock,
# WriterMutexLock, ReleasableMutexLock, CondVar, Condition and Notification to
# quorvanta::..., points the includes at the project's headers and formats the
# changed files (the includes sort differently). absl::kConstInit stays: the
# project's Mutex takes it too. Running it again changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
types='Mutex|MutexLock|ReaderMutexLock|WriterMutexLock|ReleasableMutexLock|CondVar|Condition|Notification'
mapfile -t files < <(git grep -l -E \
  "absl::($types)\b|absl/synchronization/(mutex|notification)\.h" -- \
  '*.h' '*.cc' \
  ':!quorvanta/framework/deps/mutex.h' ':!quorvanta/framework/deps/mutex.cc' \
  ':!quorvanta/framework/deps/mutex_test.cc' \
  ':!quorvanta/framework/deps/notification.h' \
  ':!quorvanta/framework/deps/notification.cc' \
  ':!quorvanta/framework/deps/notification_test.cc')
[ ${#files[@]} -eq 0 ] && { echo "mutex_sweep: nothing to do"; exit 0; }
sed -i -E \
  -e "s/absl::($types)\b/quorvanta::\1/g" \
  -e 's@^#include "absl/synchronization/mutex\.h"@#include "quorvanta/framework/deps/mutex.h"@' \
  -e 's@^#include "absl/synchronization/notification\.h"@#include "quorvanta/framework/deps/notification.h"@' \
  "${files[@]}"
clang-format -i "${files[@]}"
echo "mutex_sweep: ${#files[@]} files changed"
