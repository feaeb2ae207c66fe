#ifndef QUORVANTA_FRAMEWORK_COUNTER_FACTORY_H_
#define QUORVANTA_FRAMEWORK_COUNTER_FACTORY_H_

#include <string>

#include "quorvanta/framework/counter.h"
#include "quorvanta/framework/counter_set.h"

namespace quorvanta {
// Hands out counters by name. The graph owns one factory and lends it to
// every node for each run. Implementations are thread-safe.
class CounterFactory {
 public:
  CounterFactory() = default;
  CounterFactory(const CounterFactory&) = delete;
  CounterFactory& operator=(const CounterFactory&) = delete;
  virtual ~CounterFactory();

  // The counter called `name`; the same one for the same name. Owned by the
  // factory; valid for the factory's lifetime.
  virtual Counter* GetCounter(const std::string& name) = 0;
};

// A factory of BasicCounters held in one CounterSet.
class BasicCounterFactory : public CounterFactory {
 public:
  BasicCounterFactory() = default;

  Counter* GetCounter(const std::string& name) override;
  // The same, keeping `name` as the new counter's key without copying it.
  Counter* GetCounter(std::string&& name);
  CounterSet* GetCounterSet() { return &counter_set_; }

 private:
  CounterSet counter_set_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_COUNTER_FACTORY_H_
