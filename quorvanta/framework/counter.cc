#include "quorvanta/framework/counter.h"

namespace quorvanta {
Counter::~Counter() = default;

void BasicCounter::Increment() {
  absl::WriterMutexLock lock(&mutex_);
  ++value_;
}

void BasicCounter::IncrementBy(int amount) {
  absl::WriterMutexLock lock(&mutex_);
  value_ += amount;
}

int64_t BasicCounter::Get() {
  absl::ReaderMutexLock lock(&mutex_);
  return value_;
}
}  // namespace quorvanta
