#ifndef QUORVANTA_FRAMEWORK_COUNTER_H_
#define QUORVANTA_FRAMEWORK_COUNTER_H_

#include <atomic>
#include <cstdint>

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

// The counter made by BasicCounterFactory: one atomic value starting at 0.
// Thread-safe: increments from any thread are never lost; Get() returns the
// value after some prefix of the increments (relaxed order, no other memory
// is synchronised through a counter).
class BasicCounter : public Counter {
 public:
  BasicCounter() = default;

  void Increment() override;
  void IncrementBy(int amount) override;
  int64_t Get() override;

 private:
  std::atomic<int64_t> value_{0};
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_COUNTER_H_
