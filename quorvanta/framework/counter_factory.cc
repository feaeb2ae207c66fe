/*
 * Hands out counters by name from the factory's own set, as BasicCounters.
 */
#include "quorvanta/framework/counter_factory.h"

namespace quorvanta {
CounterFactory::~CounterFactory() = default;

Counter* BasicCounterFactory::GetCounter(const std::string& name) {
  return counter_set_.Emplace<BasicCounter>(name);
}
}  // namespace quorvanta
