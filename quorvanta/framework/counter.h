#ifndef QUORVANTA_FRAMEWORK_COUNTER_H_
#define QUORVANTA_FRAMEWORK_COUNTER_H_

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "quorvanta/framework/deps/mutex.h"

namespace quorvanta {
// A named event count that calculators increment through
// CalculatorContext::GetCounter(). Counters are owned by their CounterSet and
// live as long as the factory that made them. Implementations are
// thread-safe.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  virtual ~Counter();

  // Adds 1.
  virtual void Increment() = 0;
  // Adds `amount`, which may be negative.
  virtual void IncrementBy(int amount) = 0;
  // The current value.
  virtual int64_t Get() = 0;
};

// The counter made by BasicCounterFactory: a mutex-guarded value starting
// at 0. Thread-safe.
class BasicCounter : public Counter {
 public:
  BasicCounter() = default;

  void Increment() override;
  void IncrementBy(int amount) override;
  int64_t Get() override;

 private:
  quorvanta::Mutex mutex_;
  int64_t value_ ABSL_GUARDED_BY(mutex_) = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_COUNTER_H_
