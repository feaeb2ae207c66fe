/*
 * Implements a counter whose writers lock its mutex exclusively while readers share it, so
 * concurrent increments are not lost.
 */
#include "quorvanta/framework/counter.h"

namespace quorvanta {
Counter::~Counter() = default;

void BasicCounter::Increment() {
  quorvanta::WriterMutexLock lock(&mutex_);
  ++value_;
}

void BasicCounter::IncrementBy(int amount) {
  quorvanta::WriterMutexLock lock(&mutex_);
  value_ += amount;
}

int64_t BasicCounter::Get() {
  quorvanta::ReaderMutexLock lock(&mutex_);
  return value_;
}
}  // namespace quorvanta
